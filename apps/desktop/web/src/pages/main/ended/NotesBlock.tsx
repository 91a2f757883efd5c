import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { translate } from "../../../i18n/catalog";
import { formatClock, formatMonthDay } from "../../../i18n/format";
import type { AiSummary, SummaryLine, SummaryOwner } from "../../../ipc";
import { errorText } from "../../../stores";
import type { MeetingLoader } from "./useMeetingLoader";

type Form = "page" | "column";
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

export const ownerName = (o: SummaryOwner | null): string =>
  o?.me ? translate("summary.ownerMe") : o?.name ? o.name : translate("summary.ownerThem");

function dueText(due: string): string {
  const m = DATE_ONLY.exec(due);
  return m ? formatMonthDay(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime()) : due;
}

function LineRef({ meetingId, line }: { meetingId: string; line: SummaryLine | null }) {
  if (!line) return <span className="line-ref empty" aria-hidden="true" />;
  const time = formatClock(line.startMs);
  return (
    <Link className="line-ref" to={`/meetings/${meetingId}?at=${line.startMs}`} aria-label={translate("summary.jumpTo", { time })}>
      {time}
    </Link>
  );
}

const STATUS_GLYPH = { agreed: "●", open: "○", disagreed: "◐" } as const;

function Notes({ notes, meetingId, form, loader }: { notes: AiSummary; meetingId: string; form: Form; loader: MeetingLoader }) {
  const open = notes.actionItems.filter((i) => !loader.isDone(i.recapIndex, i.done)).length;
  return (
    <div className="notes">
      {notes.overview.length > 0 && (
        <section className="notes-group">
          {notes.overview.map((p, i) => <p key={i}>{p}</p>)}
        </section>
      )}
      {notes.decisions.length > 0 && (
        <section className="notes-group">
          <h3>{translate("summary.decisions")}</h3>
          <ul>
            {notes.decisions.map((d, i) => {
              const statusText = translate(`summary.status.${d.status}`);
              return (
                <li key={i} className="notes-row">
                  <span className={`decision-icon ${d.status}`} role="img" aria-label={statusText}>{STATUS_GLYPH[d.status]}</span>
                  <span className="notes-text">{d.text}{d.status !== "agreed" && ` · ${statusText}`}</span>
                  <LineRef meetingId={meetingId} line={d.line} />
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {notes.actionItems.length > 0 && (
        <section className="notes-group">
          <h3>
            {translate("summary.todos")}
            {form === "column" && <span className="count-badge">{open}</span>}
          </h3>
          <ul>
            {notes.actionItems.map((item, i) => {
              const done = loader.isDone(item.recapIndex, item.done);
              const sub = [item.owner ? ownerName(item.owner) : null, item.due ? dueText(item.due) : null].filter(Boolean).join(" · ");
              return (
                <li key={i} className={`notes-row${done ? " done" : ""}`}>
                  <input
                    type="checkbox"
                    className="round-check"
                    checked={done}
                    disabled={item.recapIndex === null}
                    aria-label={item.task}
                    onChange={(e) => item.recapIndex !== null && loader.setDone(item.recapIndex, e.target.checked)}
                  />
                  <span className="notes-text">
                    {item.task}
                    {sub && <span className="muted small notes-sub">{sub}</span>}
                  </span>
                  <LineRef meetingId={meetingId} line={item.line} />
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {notes.questions.length > 0 && (
        <section className="notes-group">
          <h3>{translate("summary.questions")}</h3>
          <ul>
            {notes.questions.map((q, i) => (
              <li key={i} className="notes-row">
                <span className="notes-text">{q.text}{form === "column" && <span className="muted small"> · {ownerName(q.askedBy)}</span>}</span>
                <LineRef meetingId={meetingId} line={q.line} />
              </li>
            ))}
          </ul>
        </section>
      )}
      {notes.chapters.length > 0 && (
        <section className="notes-group">
          <h3>{translate("summary.topics")}</h3>
          <ul>
            {notes.chapters.map((c, i) => (
              <li key={i} className="notes-chapter">
                <div className="notes-row">
                  <LineRef meetingId={meetingId} line={c.line} />
                  <span className="notes-text">{c.title}</span>
                </div>
                {form === "page" && c.points.length > 0 && <ul className="chapter-points">{c.points.map((p, j) => <li key={j}>{p}</li>)}</ul>}
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

function Bars({ form }: { form: Form }) {
  const bar = (w: number, i: number) => <span key={i} className={`placeholder-bar w${w}`} />;
  if (form === "column") return <div className="placeholder">{[96, 84, 58].map(bar)}</div>;
  return (
    <div className="placeholder">
      {[96, 90, 58].map(bar)}
      <span className="placeholder-label">{translate("summary.decisions")}</span>
      {[62, 48].map(bar)}
      <span className="placeholder-label">{translate("summary.todos")}</span>
      {[70, 54].map(bar)}
    </div>
  );
}

/** The column preview: clipped when the notes are taller than their box. */
function Preview({ children, meetingId }: { children: React.ReactNode; meetingId: string }) {
  const box = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const [clipped, setClipped] = useState(false);
  useEffect(() => {
    const check = () => box.current && inner.current && setClipped(inner.current.offsetHeight > box.current.clientHeight + 1);
    const observer = new ResizeObserver(check);
    if (box.current) observer.observe(box.current);
    if (inner.current) observer.observe(inner.current);
    return () => observer.disconnect();
  }, []);
  return (
    <>
      <div className={`notes-preview${clipped ? " clipped" : ""}`} ref={box}>
        <div ref={inner}>{children}</div>
      </div>
      <Link to={`/meetings/${meetingId}/summary`} className="link view-full">{translate("summary.viewFull")} ›</Link>
    </>
  );
}

/** The meeting's AI notes in any of their states, in the page form or the transcript's column form. */
export function NotesBlock({ meetingId, loader, form }: { meetingId: string; loader: MeetingLoader; form: Form }) {
  const view = loader.view;
  if (!view) return null;
  const compact = form === "column" ? " compact" : "";
  const requestButton = (key: string, look: string, enabled: boolean) => (
    <button type="button" className={`btn ${look}${compact}`} disabled={loader.requesting || !enabled} onClick={loader.request}>
      {translate(key)}
    </button>
  );
  let body: React.ReactNode = null;
  switch (view.kind) {
    case "ready":
      if (view.notes) {
        const notes = <Notes notes={view.notes} meetingId={meetingId} form={form} loader={loader} />;
        body = form === "column" ? <Preview meetingId={meetingId}>{notes}</Preview> : notes;
      }
      break;
    case "generating":
    case "uploading":
      body = (
        <>
          <p className="muted">{translate(`summary.${view.kind}${form === "page" ? "Note" : "Short"}`)}</p>
          <Bars form={form} />
        </>
      );
      break;
    case "skipped":
      body = (
        <>
          <p>{translate("summary.skipped")}</p>
          {requestButton("summary.generate", form === "page" ? "" : "", view.canRequest)}
        </>
      );
      break;
    case "failed":
      body = (
        <>
          <p>{translate("summary.failedBody")}</p>
          {view.canRequest && requestButton("summary.retry", form === "page" ? "primary" : "", true)}
        </>
      );
      break;
    case "offline":
      body = (
        <p>
          <strong>{translate("summary.offline")}</strong> {translate("summary.offlineBody")}
        </p>
      );
      break;
    default:
      body = <p className="muted">{translate(`summary.${view.kind}`)}</p>;
  }
  return (
    <section className={`notes-block form-${form}`} aria-labelledby={`notes-title-${form}`}>
      <div className="notes-head">
        <h2 id={`notes-title-${form}`}>{translate("summary.title")}</h2>
        {(view.kind === "generating" || view.kind === "uploading") && (
          <span className="notes-state" role="status"><span className="spinner" aria-hidden="true" /> {translate(`summary.${view.kind}`)}</span>
        )}
        {view.kind === "failed" && <span className="notes-state failed">✕ {translate("summary.failed")}</span>}
        <span className="fill" />
        {view.kind === "ready" && view.canRequest && requestButton("summary.regenerate", form === "page" ? "ghost" : "", true)}
      </div>
      {body}
      {view.requestError && <p role="alert" className="error-text">{errorText({ code: view.requestError, message: "" })}</p>}
    </section>
  );
}
