import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Icon } from "../../../lib/icons";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { translate, translateCount } from "../../../i18n/catalog";
import { formatClock, formatDuration, formatShortDate } from "../../../i18n/format";
import { formatLanguagePair, languageName } from "../../../i18n/languages";
import * as ipc from "../../../ipc";
import type { MeetingDetail, Segment } from "../../../ipc";
import { highlight, segmentPieces } from "../../../lib/pieces";
import { speakerLabel } from "../../../lib/speakers";
import { Template } from "../../../lib/Template";
import { errorText, reportError, showToast } from "../../../stores/errors";
import { hasEarlier, hasLater, ListEdge, rowKey, scrollContainerOf, useDebouncedQuery, usePagedList, type PagedList } from "../meetings/pagedList";
import { NotesBlock } from "../ended/NotesBlock";
import { loadFailureTitle, useMeetingLoader, type MeetingLoader } from "../ended/useMeetingLoader";
import { usePopupPlacement } from "../../../lib/popupPlacement";
import { useDismiss } from "../../../lib/useDismiss";
import { Dialog } from "../../../lib/Dialog";
import { SearchField } from "../../../lib/SearchField";
import "../meetings/history.css";

const PAGE_SIZE = 100;
const MAX_LINES = 400;
const JUMP_BUDGET = 60;

/** Speaker keys that get numbers: the others' known speakers, in the meeting's order. */
const numberingKeys = (detail: MeetingDetail): string[] => detail.speakers.filter((s) => !s.me && s.key !== "unknown").map((s) => s.key);

export function speakerOptionLabel(speaker: MeetingDetail["speakers"][number], keys: readonly string[]): string {
  if (speaker.me) return translate("transcript.me");
  if (speaker.label) return speaker.label;
  return translate("session.speakerFallback", { n: Math.max(1, keys.indexOf(speaker.key) + 1) });
}

export function TranscriptPage() {
  const id = useParams().id ?? "";
  // The loader the ended page uses too: the detail, refetched when the program says the meeting changed, and its notes.
  const loader = useMeetingLoader(id);
  const { detail: data, error } = loader;
  if (!data && error) {
    return (
      <div className="page history-page transcript-page">
        <Link to="/meetings" className="back-link">
          ← {translate("transcript.back")}
        </Link>
        <div className="callout error" role="alert">
          <strong>{loadFailureTitle(error)}</strong>
          <span>{errorText(error)}</span>
        </div>
      </div>
    );
  }
  if (!data || !loader.view) return <div className="page history-page transcript-page" aria-busy="true" />;
  return (
    <div className="page history-page transcript-page">
      <TranscriptHeader detail={data} />
      <div className="transcript-body">
        <TranscriptStream key={id} detail={data} />
        <NotesColumn detail={data} loader={loader} />
      </div>
    </div>
  );
}

function TranscriptHeader({ detail }: { detail: MeetingDetail }) {
  const m = detail.summary;
  const navigate = useNavigate();
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const menuAnchor = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const menu = useRef<HTMLDivElement>(null);
  useDismiss(menuOpen, menuAnchor, closeMenu, { capture: true });
  usePopupPlacement(menuOpen, menuAnchor, menu);

  const exportMarkdown = () => {
    setMenuOpen(false);
    ipc.exportMeeting({ id: m.id, format: "markdown" }).then(() => showToast(translate("transcript.exported")), reportError);
  };
  const remove = () => {
    setConfirming(false);
    ipc.deleteMeeting(m.id).then(() => navigate("/meetings"), reportError);
  };

  return (
    <header className="page-header transcript-header">
      <div>
        <Link to="/meetings" className="back-link">
          ← {translate("transcript.back")}
        </Link>
        <h1>{m.title}</h1>
        <p className="page-subtitle">
          <Template
            textKey="transcript.meta"
            args={{
              app: m.appName,
              languages: formatLanguagePair(m.languages.mine, m.languages.theirs),
              speakers: translateCount("meetings.speakers", m.speakerCount, { n: m.speakerCount }),
            }}
            parts={{
              date: <span className="mono">{formatShortDate(m.startedAtUnixMs)}</span>,
              duration: <span className="mono">{formatDuration(m.durationMs)}</span>,
            }}
          />
        </p>
      </div>
      <div className="header-actions">
        <div className="menu-anchor" ref={menuAnchor}>
          <button type="button" className="btn" aria-haspopup="menu" aria-expanded={menuOpen} data-testid="transcript-export" onClick={() => setMenuOpen((o) => !o)}>
            <span aria-hidden="true">⤓ </span>
            {translate("transcript.export")}
            <span aria-hidden="true"> ▾</span>
          </button>
          {menuOpen && (
            <div role="menu" className="popup-menu" aria-label={translate("transcript.export")} ref={menu}>
              <button type="button" role="menuitem" onClick={exportMarkdown}>
                {translate("transcript.exportMarkdown")}
              </button>
              <button type="button" role="menuitem" aria-disabled="true" disabled>
                {translate("transcript.exportDocx")} <span className="tag">{translate("common.comingSoon")}</span>
              </button>
            </div>
          )}
        </div>
        <button type="button" className="btn icon danger" aria-label={translate("transcript.delete")} title={translate("transcript.delete")} onClick={() => setConfirming(true)}>
          <Icon name="trash" />
        </button>
      </div>
      <Dialog
        open={confirming}
        title={translate("transcript.deleteTitle")}
        onClose={() => setConfirming(false)}
        actions={
          <>
            <button type="button" className="btn" onClick={() => setConfirming(false)}>
              {translate("common.cancel")}
            </button>
            <button type="button" className="btn primary danger" onClick={remove}>
              {translate("transcript.deleteConfirm")}
            </button>
          </>
        }
      >
        <p>{translate("transcript.deleteBody")}</p>
      </Dialog>
    </header>
  );
}

/** What a line shows in a view: both texts, or the one in the chosen language. */
export function lineTexts(segment: Segment, view: string): { translation: boolean; source: boolean } {
  if (view === "bilingual") return { translation: true, source: true };
  const original = segment.sourceLang === view;
  return { translation: !original, source: original };
}

function TranscriptStream({ detail }: { detail: MeetingDetail }) {
  const id = detail.summary.id;
  const { mine, theirs } = detail.summary.languages;
  const [view, setView] = useState("bilingual");
  const [text, setText] = useState("");
  const [speaker, setSpeaker] = useState("all");
  const query = useDebouncedQuery(text);
  const listRef = useRef<HTMLDivElement>(null);
  const keys = useMemo(() => numberingKeys(detail), [detail]);
  const fetch = useCallback(
    (offset: number, limit: number) =>
      ipc.listMeetingSegments({ meetingId: id, offset, limit, search: query || null, speaker: speaker === "all" ? null : speaker }),
    [id, query, speaker],
  );
  const list = usePagedList<Segment>(fetch, PAGE_SIZE, MAX_LINES, [id, query, speaker], listRef);
  const { focused, jumping } = useJumpToTime(list, listRef);

  const views = [
    { value: "bilingual", label: translate("transcript.bilingual") },
    { value: mine, label: languageName(mine) },
    ...(theirs !== mine ? [{ value: theirs, label: languageName(theirs) }] : []),
  ];

  return (
    <section className="transcript-stream" aria-label={translate("transcript.full")}>
      <div className="stream-toolbar">
        <div role="radiogroup" aria-label={translate("transcript.view")} className="segmented">
          <span className="segmented-label" aria-hidden="true">
            {translate("transcript.view")}
          </span>
          {views.map((v) => (
            <button key={v.value} type="button" role="radio" aria-checked={view === v.value} onClick={() => setView(v.value)}>
              {v.label}
            </button>
          ))}
        </div>
        <SearchField
          label={translate("transcript.searchLabel")}
          placeholder={translate("transcript.searchPlaceholder")}
          value={text}
          onChange={setText}
          narrow
        />
        <select aria-label={translate("transcript.filterSpeaker")} value={speaker} onChange={(e) => setSpeaker(e.target.value)}>
          <option value="all">{translate("transcript.allSpeakers")}</option>
          {detail.speakers.map((s) => (
            <option key={s.key} value={s.key}>
              {speakerOptionLabel(s, keys)}
            </option>
          ))}
        </select>
      </div>
      <div ref={listRef} className="stream-lines" aria-busy={!list.ready}>
        {hasEarlier(list.window) && <ListEdge list={list} edge="before" observe={!jumping} />}
        {list.ready && list.window.items.length === 0 && <p className="empty-note">{translate("transcript.noMatches")}</p>}
        <StreamLines lines={list.window.items} view={view} query={query} keys={keys} focused={focused} />
        {(hasLater(list.window) || !list.ready) && <ListEdge list={list} edge="after" showFirstError observe={!jumping} />}
      </div>
    </section>
  );
}

/** Drawn again only when the lines or how they show change, so typing in the search stays quick. */
const StreamLines = memo(function StreamLines({ lines, view, query, keys, focused }: {
  lines: Segment[];
  view: string;
  query: string;
  keys: string[];
  focused: string | null;
}) {
  const me = translate("transcript.me");
  return (
    <>
      {lines.map((s) => {
        const shown = lineTexts(s, view);
        return (
          <article key={s.id} className={`transcript-line ${s.stream === "me" ? "from-me" : ""} ${focused === s.id ? "focused" : ""}`} {...rowKey(s.id)}>
            <div className="line-head">
              <span className="line-speaker">{speakerLabel(s, keys, me)}</span>
              <span className="mono line-time">{formatClock(s.startMs)}</span>
            </div>
            <div className={s.stream === "me" ? "bubble" : "line-text"}>
              {shown.translation && (
                <p className="line-target">
                  {segmentPieces(s, {}).map((piece) => (
                    <span key={piece.start} className={piece.termId ? "piece-term" : undefined} data-term={piece.termId ?? undefined}>
                      <Marked text={piece.text} query={query} />
                    </span>
                  ))}
                </p>
              )}
              {shown.source && (
                <p className={shown.translation ? "line-source" : "line-target"}>
                  <Marked text={s.sourceText} query={query} />
                </p>
              )}
            </div>
          </article>
        );
      })}
    </>
  );
});

function Marked({ text, query }: { text: string; query: string }) {
  if (!query) return <>{text}</>;
  return (
    <>
      {highlight(text, query).map((run, i) => (run.match ? <mark key={i}>{run.text}</mark> : <span key={i}>{run.text}</span>))}
    </>
  );
}

/**
 * Finds the line that starts at the address's "at" time, loading page by page towards it
 * (at most 60 loads), then centres and focuses it. A time is handled once.
 */
function useJumpToTime(list: PagedList<Segment>, listRef: React.RefObject<HTMLDivElement | null>): { focused: string | null; jumping: boolean } {
  const [params] = useSearchParams();
  const raw = params.get("at");
  const target = raw !== null && raw.trim() !== "" && Number.isFinite(Number(raw)) ? Number(raw) : null;
  const [focused, setFocused] = useState<string | null>(null);
  const [handled, setHandled] = useState<number | null>(null);
  const budget = useRef({ target: null as number | null, left: JUMP_BUDGET });

  useEffect(() => {
    if (target === null || !list.ready || list.status !== "idle" || handled === target) return;
    if (budget.current.target !== target) budget.current = { target, left: JUMP_BUDGET };
    const lines = list.window.items;
    const hit = lines.find((s) => s.startMs === target);
    if (hit) {
      setHandled(target);
      setFocused(hit.id);
      return;
    }
    const last = lines[lines.length - 1];
    const first = lines[0];
    if (budget.current.left > 0 && last && last.startMs < target && hasLater(list.window)) {
      budget.current.left -= 1;
      list.load("after");
    } else if (budget.current.left > 0 && first && first.startMs > target && hasEarlier(list.window)) {
      budget.current.left -= 1;
      list.load("before");
    } else {
      setHandled(target);
    }
  }, [target, handled, list, list.ready, list.status, list.window]);

  useEffect(() => {
    if (!focused || !listRef.current) return;
    const row = [...listRef.current.querySelectorAll<HTMLElement>("[data-row-key]")].find((r) => r.dataset.rowKey === focused);
    if (!row) return;
    const container = scrollContainerOf(row);
    const isDocument = container === document.scrollingElement || container === document.documentElement;
    const box = row.getBoundingClientRect();
    const top = isDocument ? 0 : container.getBoundingClientRect().top;
    const height = isDocument ? window.innerHeight : container.clientHeight;
    container.scrollBy({ top: box.top - top - (height - box.height) / 2, behavior: "instant" });
  }, [focused, listRef]);

  return { focused, jumping: target !== null && handled !== target };
}

function NotesColumn({ detail, loader }: { detail: MeetingDetail; loader: MeetingLoader }) {
  const hits = detail.glossaryHits;
  return (
    <aside className="notes-column" aria-label={translate("transcript.recapLabel")}>
      <NotesBlock meetingId={detail.summary.id} loader={loader} form="column" />
      <section className="hits" aria-labelledby="transcript-hits">
        <div className="group-title-row">
          <h2 id="transcript-hits">{translate("transcript.glossaryHits")}</h2>
          <Link to="/glossary">{translate("transcript.manageGlossary")}</Link>
        </div>
        {hits.length === 0 ? (
          <p className="empty-note">{translate("transcript.noHits")}</p>
        ) : (
          <ul className="hit-list">
            {hits.map((h) => (
              <li key={h.termId}>
                <span>{translate("transcript.hitPair", { source: h.source, target: h.target ?? translate("glossary.keepOriginal") })}</span>
                <span className="hit-count" aria-hidden="true">
                  {h.count}
                </span>
                <span className="visually-hidden">{translateCount("transcript.hitTimes", h.count, { count: h.count })}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </aside>
  );
}

