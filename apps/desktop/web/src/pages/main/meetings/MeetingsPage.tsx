import { useCallback, useRef, useState } from "react";
import { Link } from "react-router";
import { translate } from "../../../i18n/catalog";
import { daysAgo, formatMinutes, formatShortDate } from "../../../i18n/format";
import { formatLanguagePair } from "../../../i18n/languages";
import * as ipc from "../../../ipc";
import type { MeetingSummary, SummaryState } from "../../../ipc";
import { Template } from "../../../lib/Template";
import { errorText } from "../../../stores/errors";
import { hasEarlier, hasLater, ListEdge, rowKey, useDebouncedQuery, usePagedList } from "./pagedList";
import { SearchField } from "../../../lib/SearchField";
import "./history.css";

const PAGE_SIZE = 50;
const MAX_ROWS = 300;

export const DAY_GROUPS = ["today", "yesterday", "week", "earlier"] as const;
export type DayGroup = (typeof DAY_GROUPS)[number];

export function dayGroup(startedAt: number, now: number): DayGroup {
  const days = daysAgo(startedAt, now);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  return days <= 6 ? "week" : "earlier";
}

/** Rows split into the day groups, in group order, each keeping the reply's order; empty groups left out. */
export function groupByDay<T extends { startedAtUnixMs: number }>(rows: readonly T[], now: number): { group: DayGroup; rows: T[] }[] {
  return DAY_GROUPS.map((group) => ({ group, rows: rows.filter((r) => dayGroup(r.startedAtUnixMs, now) === group) })).filter(
    (g) => g.rows.length > 0,
  );
}

export function MeetingsPage() {
  const [text, setText] = useState("");
  const query = useDebouncedQuery(text);
  const listRef = useRef<HTMLDivElement>(null);
  const fetch = useCallback(
    (offset: number, limit: number) => ipc.listMeetings({ offset, limit, search: query || null }),
    [query],
  );
  const list = usePagedList<MeetingSummary>(fetch, PAGE_SIZE, MAX_ROWS, [query], listRef);
  const groups = groupByDay(list.window.items, Date.now());

  return (
    <div className="page history-page meetings-page">
      <header className="page-header">
        <div>
          <h1>{translate("meetings.title")}</h1>
          <p className="page-subtitle">{translate("meetings.subtitle")}</p>
        </div>
        <SearchField
          label={translate("meetings.searchLabel")}
          placeholder={translate("meetings.searchPlaceholder")}
          value={text}
          onChange={setText}
        />
      </header>
      {!list.ready && list.status === "error" && list.error && (
        <div className="callout error" role="alert">
          {errorText(list.error)}
        </div>
      )}
      {list.ready && list.window.items.length === 0 && (
        <p className="empty-note">{translate(query ? "meetings.noResults" : "meetings.empty")}</p>
      )}
      <div ref={listRef} className="meeting-list" aria-busy={list.status === "loading"}>
        {hasEarlier(list.window) && <ListEdge list={list} edge="before" />}
        {groups.map(({ group, rows }, index) => {
          const partial = (index === 0 && hasEarlier(list.window)) || (index === groups.length - 1 && hasLater(list.window));
          const headingId = `meetings-group-${group}`;
          return (
            <section key={group} className="day-group" aria-labelledby={headingId}>
              <h2 id={headingId} className="group-heading">
                {translate(`meetings.groups.${group}`)}
                {!partial && <span className="group-count">{rows.length}</span>}
              </h2>
              <ul className="meeting-rows">
                {rows.map((m) => (
                  <li key={m.id}>
                    <MeetingRow meeting={m} />
                  </li>
                ))}
              </ul>
            </section>
          );
        })}
        {hasLater(list.window) && <ListEdge list={list} edge="after" />}
      </div>
    </div>
  );
}

export function MeetingRow({ meeting: m }: { meeting: MeetingSummary }) {
  return (
    <Link to={`/meetings/${m.id}`} className="meeting-row" {...rowKey(m.id)}>
      <span className="meeting-main">
        <span className="meeting-title" title={m.title}>
          {m.title}
        </span>
        {m.headline && <span className="meeting-headline">{m.headline}</span>}
        <span className="meeting-meta">
          <Template
            textKey="meetings.meta"
            args={{ app: m.appName, languages: formatLanguagePair(m.languages.mine, m.languages.theirs) }}
            parts={{
              date: <span className="mono">{formatShortDate(m.startedAtUnixMs)}</span>,
              duration: m.saved
                ? <span className="mono">{formatMinutes(m.durationMs)}</span>
                : <span className="meeting-unsaved">{translate("meetings.notSaved")}</span>,
            }}
          />
        </span>
      </span>
      <NotesState state={m.summaryState} />
    </Link>
  );
}

const NOTES_STATE: Partial<Record<SummaryState, { key: string; mark: string; look: string }>> = {
  ready: { key: "summary.list.ready", mark: "✓", look: "ok" },
  pending: { key: "summary.list.generating", mark: "", look: "busy" },
  running: { key: "summary.list.generating", mark: "", look: "busy" },
  skipped: { key: "summary.list.skipped", mark: "○", look: "muted" },
  failed: { key: "summary.list.failed", mark: "!", look: "danger" },
};

function NotesState({ state }: { state: SummaryState }) {
  const shown = NOTES_STATE[state];
  if (!shown) return null;
  return (
    <span className={`notes-state ${shown.look}`}>
      {shown.look === "busy" ? <span className="spinner" aria-hidden="true" /> : <span aria-hidden="true">{shown.mark}</span>}
      {translate(shown.key)}
    </span>
  );
}
