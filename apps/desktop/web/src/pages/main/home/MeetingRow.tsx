import { useEffect, useState } from "react";
import { translate } from "../../../i18n/catalog";
import type { DeviceStatus, MeetingApp, SessionSnapshot } from "../../../ipc";
import { useElapsed } from "../../../lib/channels";
import { meterFill } from "../../../lib/levels";
import { appName, isBrowserKey, meetingAppCatalogue, meetingAppKey, meetingTitle } from "../../../lib/meetingApps";
import { useSession } from "../../../stores";
import { Icon } from "../../../lib/icons";
import { Menu, type MenuEntry } from "../shell/Menu";
import { meetingMenuGroups } from "./homeModel";

const MEETING_LINE_MS = 30_000;

const appDetail = (app: MeetingApp) =>
  translate(app.inCall ? "home.meeting.inCallNoTime" : app.producingAudio ? "home.meeting.playing" : "home.meeting.notInCall");

function Meter({ fill, pulsing }: { fill: number; pulsing?: boolean }) {
  return (
    <span className={`meter${pulsing ? " pulsing" : ""}`} aria-hidden="true">
      <span className="meter-fill" style={{ transform: `scaleX(${fill})` }} />
    </span>
  );
}

function useNow(periodMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(id);
  }, [periodMs]);
  return now;
}

function meetingLine(app: MeetingApp, now: number): string {
  let text: string;
  if (!app.inCall) text = translate(app.producingAudio ? "home.meeting.playing" : "home.meeting.notInCall");
  else if (app.callStartedAtUnixMs === null) text = translate("home.meeting.inCallNoTime");
  else {
    const minutes = Math.floor((now - app.callStartedAtUnixMs) / 60_000);
    text = minutes < 1 ? translate("home.meeting.inCallJustNow") : translate("home.meeting.inCall", { minutes });
  }
  const key = meetingAppKey(app);
  if (app.isBrowser || (key !== null && isBrowserKey(key))) text += ` · ${translate("home.meeting.otherTabs")}`;
  return text;
}

function SessionLine({ state }: { state: SessionSnapshot }) {
  const elapsed = useElapsed(state.startedAtUnixMs) ?? "00:00";
  const level = useSession((s) => s.levels?.them.rmsDb ?? null);
  const paused = state.status === "paused";
  const text =
    state.status === "starting"
      ? translate("home.meeting.starting")
      : translate(paused ? "home.meeting.paused" : "home.meeting.live", { elapsed });
  return (
    <span className="meeting-status">
      <span className={`dot ${paused ? "idle" : "ok"}`} aria-hidden="true" /> {text}
      {state.status === "live" && level !== null && <Meter fill={meterFill(level)} />}
    </span>
  );
}

function SupportedDialog({ apps, chosen, onPick, onClose }: { apps: MeetingApp[]; chosen: MeetingApp | null; onPick: (id: string) => void; onClose: () => void }) {
  const catalogue = meetingAppCatalogue();
  const tile = (key: string) => {
    const app = apps.find((a) => meetingAppKey(a) === key);
    const name = translate(`meetingApps.${key}`);
    if (!app) return <li key={key} className="app-tile">{name}</li>;
    const isChosen = chosen?.bundleId === app.bundleId;
    return (
      <li key={key}>
        <button type="button" className="app-tile open" aria-pressed={isChosen} onClick={() => { onPick(app.bundleId); onClose(); }}>
          <span>{name}</span>
          <span className="muted">
            <span className={`dot ${app.inCall ? "ok" : "idle"}`} aria-hidden="true" />{" "}
            {translate(app.inCall ? "home.meeting.inCallNoTime" : app.producingAudio ? "home.meeting.playing" : "home.supported.open")}
          </span>
          {isChosen && <Icon name="check" />}
        </button>
      </li>
    );
  };
  return (
    <div className="alert-scrim" onClick={onClose}>
      <div className="dialog supported-dialog" role="dialog" aria-modal="true" aria-labelledby="supported-title" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.key === "Escape" && onClose()}>
        <h2 id="supported-title">{translate("home.supported.title")}</h2>
        <p className="muted">{translate("home.supported.hint")}</p>
        <h3>{translate("home.supported.apps")}</h3>
        <ul className="app-grid">{catalogue.apps.map(tile)}</ul>
        <h3>{translate("home.supported.browsers")}</h3>
        <p className="muted">{translate("home.supported.browsersHint")}</p>
        <ul className="app-grid">{catalogue.browsers.map(tile)}</ul>
        <div className="dialog-actions">
          <button type="button" className="btn primary" onClick={onClose} autoFocus>{translate("common.close")}</button>
        </div>
      </div>
    </div>
  );
}

export function MeetingRow(props: {
  active: boolean;
  state: SessionSnapshot | null;
  meeting: MeetingApp | null;
  apps: MeetingApp[];
  chosen: MeetingApp | null;
  device: DeviceStatus | null;
  onPick: (bundleId: string) => void;
}) {
  const { active, state, meeting, apps, chosen, device, onPick } = props;
  const now = useNow(MEETING_LINE_MS);
  const [supported, setSupported] = useState(false);
  const title = meeting ? meetingTitle(meeting) : translate("home.meeting.none");
  const groups = meetingMenuGroups(apps);
  const appEntry = (app: MeetingApp): MenuEntry => ({
    kind: "item", key: app.bundleId, label: appName(app), detail: appDetail(app),
    checked: chosen?.bundleId === app.bundleId, onSelect: () => onPick(app.bundleId),
  });
  const entries: MenuEntry[] = [
    ...(groups.active.length ? [{ kind: "section", key: "g-active", label: translate("home.meeting.groupActive") } as MenuEntry, ...groups.active.map(appEntry)] : []),
    ...(groups.open.length ? [{ kind: "section", key: "g-open", label: translate("home.meeting.groupOpen") } as MenuEntry, ...groups.open.map(appEntry)] : []),
    apps.length ? { kind: "separator", key: "sep" } : { kind: "item", key: "none", label: translate("home.meeting.noApps"), disabled: true },
    {
      kind: "item", key: "supported",
      // The arrow ends the label's line: a detail would go on a line of its own.
      label: (
        <>
          {translate("home.meeting.supportedRow", { n: meetingAppCatalogue().apps.length + meetingAppCatalogue().browsers.length })}
          <span aria-hidden="true"> ›</span>
        </>
      ),
      onSelect: () => setSupported(true),
    },
  ];
  let status;
  if (active && state) status = <SessionLine state={state} />;
  else if (meeting) {
    status = (
      <span className="meeting-status">
        {meeting.inCall && <span className="dot ok" aria-hidden="true" />} {meetingLine(meeting, now)}
        {meeting.inCall && device?.meetingAudio.detail === "meetingAudio.receiving" && <Meter fill={1} pulsing />}
      </span>
    );
  } else status = <span className="meeting-status muted">{translate("home.meeting.noneHint")}</span>;
  return (
    <div className="meeting-row">
      <span className={`icon-tile${meeting ? "" : " empty"}`}><Icon name="app" size={20} /></span>
      <div className="meeting-text">
        <h2 className="meeting-title" title={title}>{title}</h2>
        {status}
      </div>
      {!active && (
        <Menu
          label={translate("home.meeting.menuLabel")}
          entries={entries}
          align="end"
          trigger={(p) => (
            <button type="button" className="btn" {...p}>
              {translate(meeting ? "home.meeting.change" : "home.meeting.choose")}
            </button>
          )}
        />
      )}
      {supported && !active && <SupportedDialog apps={apps} chosen={chosen} onPick={onPick} onClose={() => setSupported(false)} />}
    </div>
  );
}
