import { useEffect, useState } from "react";
import { Link } from "react-router";
import { translate } from "../../../i18n/catalog";
import { formatMinutes, formatShortDate } from "../../../i18n/format";
import { formatLanguagePair } from "../../../i18n/languages";
import * as ipc from "../../../ipc";
import type { MeetingSummary, OpenActionItem } from "../../../ipc";
import { reportError } from "../../../stores";
import { countBadge } from "./homeModel";

const SHOWN_FOLLOW_UPS = 4;
const itemKey = (i: OpenActionItem) => `${i.meetingId}#${i.index}`;

/** Open to-dos from past meetings; ticking one hides it at once and brings it back if saving fails. */
export function FollowUps({ items, hasMeetings }: { items: OpenActionItem[] | null; hasMeetings: boolean | null }) {
  const [shown, setShown] = useState<OpenActionItem[]>(items ?? []);
  useEffect(() => setShown(items ?? []), [items]);
  const tick = (item: OpenActionItem) => {
    setShown((list) => list.filter((i) => itemKey(i) !== itemKey(item)));
    ipc.setActionItemDone({ meetingId: item.meetingId, index: item.index, done: true }).catch((error: unknown) => {
      setShown(items ?? []);
      reportError(error);
    });
  };
  return (
    <section className="home-list" aria-labelledby="followups-title">
      <div className="home-list-head">
        <h2 id="followups-title">{translate("home.todo.title")}</h2>
        {shown.length > 0 && (
          <>
            <span className="count-badge">{countBadge(shown.length)}</span>
            <Link to="/meetings" className="link">{translate("home.todo.all")}</Link>
          </>
        )}
      </div>
      {shown.length === 0 && hasMeetings !== null && (
        <p className="muted">{translate(hasMeetings ? "home.todo.allDone" : "home.todo.empty")}</p>
      )}
      <ul className="todo-list">
        {shown.slice(0, SHOWN_FOLLOW_UPS).map((item) => {
          const due = item.item.due ? translate("home.todo.due", { due: item.item.due }) : null;
          const source = [item.item.owner, item.meetingTitle].filter(Boolean).join(" · ");
          return (
            <li key={itemKey(item)} className="todo">
              <input type="checkbox" className="round-check" checked={false} aria-label={item.item.text} onChange={() => tick(item)} />
              <div>
                <div>{item.item.text}</div>
                <div className="muted small">{[due, source].filter(Boolean).join(" · ")}</div>
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function RecentMeetings({ meetings }: { meetings: MeetingSummary[] | null }) {
  return (
    <section className="home-list" aria-labelledby="recent-title">
      <div className="home-list-head">
        <h2 id="recent-title">{translate("home.recent.title")}</h2>
        {meetings && meetings.length > 0 && <Link to="/meetings" className="link">{translate("home.recent.all")}</Link>}
      </div>
      {meetings?.length === 0 && <p className="muted">{translate("home.recent.empty")}</p>}
      <ul className="recent-list">
        {(meetings ?? []).map((m) => (
          <li key={m.id}>
            <Link to={`/meetings/${m.id}`} className="recent-item">
              <span className="recent-title" title={m.title}>{m.title}</span>
              <time dateTime={new Date(m.startedAtUnixMs).toISOString()} className="muted small">{formatShortDate(m.startedAtUnixMs)}</time>
              <span className="muted small recent-meta">
                {m.headline ?? translate("home.recent.meta", { app: m.appName, duration: m.saved ? formatMinutes(m.durationMs) : translate("meetings.notSaved"), languages: formatLanguagePair(m.languages.mine, m.languages.theirs) })}
              </span>
            </Link>
          </li>
        ))}
      </ul>
    </section>
  );
}
