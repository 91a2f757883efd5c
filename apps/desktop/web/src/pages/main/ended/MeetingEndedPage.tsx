import { Link, useNavigate, useParams } from "react-router";
import { formatNumber, translate, translateCount } from "../../../i18n/catalog";
import { durationParts, durationUnit, formatRelativeDay, formatTime } from "../../../i18n/format";
import type { MeetingDetail } from "../../../ipc";
import { errorText, reportError, showToast } from "../../../stores";
import { NotesBlock, ownerName } from "./NotesBlock";
import { notesMarkdown } from "./notesModel";
import { loadFailureTitle, useMeetingLoader } from "./useMeetingLoader";

function Facts({ detail }: { detail: MeetingDetail }) {
  const m = detail.summary;
  const [big, bigUnit, small, smallUnit] = durationParts(m.durationMs);
  return (
    <header className="ended-facts">
      <p className="ended-meta">
        <span className="dot idle" aria-hidden="true" /> {translate("ended.status")} · {m.appName} ·{" "}
        <span className="mono">
          {formatRelativeDay(m.startedAtUnixMs, { withTime: true })}–{formatTime(m.startedAtUnixMs + m.durationMs)}
        </span>
      </p>
      <h1>{m.title}</h1>
      <dl className="ended-figures">
        <div>
          <dt>{translate("ended.duration")}</dt>
          <dd data-testid="ended-duration">
            {big} <small>{durationUnit(bigUnit)}</small> {small} <small>{durationUnit(smallUnit)}</small>
          </dd>
        </div>
        <div>
          <dt>{translate("ended.lines")}</dt>
          <dd>
            {formatNumber(detail.segmentCount)} <small>{translateCount("ended.unitLines", detail.segmentCount)}</small>
          </dd>
        </div>
        {detail.speakers.length > 0 && (
          <div>
            <dt>{translate("ended.speakers")}</dt>
            <dd>
              {detail.speakers.length} <small>{translateCount("ended.unitSpeakers", detail.speakers.length)}</small>
            </dd>
          </div>
        )}
      </dl>
    </header>
  );
}

/** What a finished meeting was, with its AI notes; the summary mode is the notes' full view. */
export function MeetingEndedPage({ mode }: { mode: "ended" | "summary" }) {
  const { id = "" } = useParams();
  const navigate = useNavigate();
  const loader = useMeetingLoader(id);
  const { detail, error, view } = loader;
  const backTo = mode === "ended" ? "/" : `/meetings/${id}`;
  const back = <Link to={backTo} className="link back">‹ {translate("common.back")}</Link>;

  if (!detail && error) {
    return (
      <main className="page ended-page">
        {back}
        <div className="callout tone-error" role="alert">
          <strong>{loadFailureTitle(error)}</strong>
          <p>{errorText(error)}</p>
        </div>
      </main>
    );
  }
  if (!detail || !view) return <main className="page ended-page" aria-busy="true" />;

  const copy = () => {
    if (!view.notes) return;
    const text = notesMarkdown(detail.summary.title, view.notes, {
      decisions: translate("summary.decisions"),
      todos: translate("summary.todos"),
      questions: translate("summary.questions"),
      topics: translate("summary.topics"),
      status: (s) => translate(`summary.status.${s}`),
      owner: ownerName,
    });
    navigator.clipboard.writeText(text).then(() => showToast(translate("summary.copied")), reportError);
  };

  return (
    <main className={`page ended-page mode-${mode}`}>
      <div className="ended-top">
        {back}
        <span className="fill" />
        {view.kind === "ready" && view.fromServer && view.notes && (
          <button type="button" className="btn" onClick={copy}>{translate("summary.copy")}</button>
        )}
        {mode === "ended" && (
          <button type="button" className="btn" onClick={() => navigate(`/meetings/${id}`)}>{translate("ended.viewRecord")}</button>
        )}
      </div>
      <Facts detail={detail} />
      <hr />
      <NotesBlock meetingId={id} loader={loader} form="page" />
    </main>
  );
}
