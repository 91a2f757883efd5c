import { useEffect, useState } from "react";
import { translate } from "../../../i18n/catalog";
import { formatShortcut } from "../../../i18n/format";
import { languageName } from "../../../i18n/languages";
import type { ChannelState, DeviceStatus, LanguagePair, MeetingApp, SessionSnapshot, SpeakMode } from "../../../ipc/types";
import { useElapsed } from "../../../lib/channels";
import { LanguagePicker } from "../../../lib/LanguagePicker";
import { meterFill } from "../../../lib/levels";
import { appName, isBrowserKey, meetingAppCatalogue, meetingAppKey, meetingTitle } from "../../../lib/meetingApps";
import { outputDeviceName, useOutputDevices } from "../../../lib/outputDevices";
import { Kbd } from "../../../lib/Template";
import { useSession } from "../../../stores";
import { PageIcon } from "../shell/icons";
import { Menu, type MenuEntry } from "../shell/Menu";
import { meetingMenuGroups } from "./homeModel";

const MEETING_LINE_MS = 30_000;
const DEFAULT_PTT = "Alt+Space";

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
          {isChosen && <PageIcon name="check" />}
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
      label: translate("home.meeting.supportedRow", { n: meetingAppCatalogue().apps.length + meetingAppCatalogue().browsers.length }),
      detail: "›", onSelect: () => setSupported(true),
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
      <span className={`icon-tile${meeting ? "" : " empty"}`}><PageIcon name="app" size={20} /></span>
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

/** The two language sides with a swap; picking the other side's language swaps the pair. */
export function LanguagePairPicker({ pair, onChange }: { pair: LanguagePair; onChange: (pair: LanguagePair) => void }) {
  const side = (which: "mine" | "theirs") => {
    const other = which === "mine" ? "theirs" : "mine";
    const name = languageName(pair[which]);
    return (
      <LanguagePicker
        label={translate(which === "mine" ? "home.languages.mineMenu" : "home.languages.theirsMenu")}
        value={pair[which]}
        onPick={(code) => {
          if (code === pair[which]) return;
          onChange(code === pair[other] ? { [which]: code, [other]: pair[which] } as unknown as LanguagePair : { ...pair, [which]: code });
        }}
        trigger={({ open, toggle, id }) => (
          <button
            type="button"
            className="language-side"
            aria-haspopup="dialog"
            aria-expanded={open}
            aria-controls={id}
            onClick={toggle}
          >
            <span className="sr-only">{translate(which === "mine" ? "home.languages.mineLabel" : "home.languages.theirsLabel", { language: name })}</span>
            <span className="language-side-head" aria-hidden="true">{translate(which === "mine" ? "home.iSpeak" : "home.theySpeak")}</span>
            <span className={`language-side-name${name.length > 10 ? " long" : ""}`} aria-hidden="true">{name}</span>
          </button>
        )}
      />
    );
  };
  return (
    <div className="language-pair">
      {side("mine")}
      <button type="button" className="icon-button swap" aria-label={translate("home.swap")} title={translate("home.swap")} onClick={() => onChange({ mine: pair.theirs, theirs: pair.mine })}>
        <PageIcon name="swap" />
      </button>
      {side("theirs")}
    </div>
  );
}

type ChannelChange = Partial<Pick<ChannelState, "listen" | "speakMode" | "subtitles">>;

function Chip({ icon, label, value, title, entries, onOpen, menuLabel }: { icon: "speaker" | "subtitles" | "app"; label: string; value: React.ReactNode; title: string; entries: MenuEntry[]; onOpen?: () => void; menuLabel: string }) {
  return (
    <Menu
      label={menuLabel}
      entries={entries}
      onOpen={onOpen}
      trigger={(p) => (
        <button type="button" className="chip" title={title} {...p}>
          <PageIcon name={icon} />
          <span className="chip-label">{label}</span>
          <span className="chip-value">{value}</span>
          <PageIcon name="chevron" size={12} />
        </button>
      )}
    />
  );
}

function ListenChip({ channels, onChange }: { channels: ChannelState; onChange: (c: ChannelChange) => void }) {
  const devices = useOutputDevices();
  const label = translate("channels.listen.label");
  const chosenOption = devices.options.find((o) => o.value === devices.value && o.value !== "");
  const deviceName = chosenOption?.label ?? (devices.output?.name ? outputDeviceName(devices.output.name) : translate("channels.listen.headphones"));
  const value = channels.listen ? deviceName : translate("home.chips.off");
  const entries: MenuEntry[] = [
    ...devices.options.map((o): MenuEntry => ({
      kind: "item", key: `dev-${o.value}`, label: o.label, checked: channels.listen && o.value === devices.value,
      onSelect: () => {
        if (!channels.listen) onChange({ listen: true });
        if (o.value !== devices.value) void devices.pick(o.value);
      },
    })),
    { kind: "item", key: "off", label: translate("home.chips.off"), checked: !channels.listen, onSelect: () => onChange({ listen: false }) },
  ];
  return <Chip icon="speaker" label={label} value={value} title={`${label}: ${value}`} entries={entries} onOpen={devices.refresh} menuLabel={label} />;
}

export function ChannelChips({ which, channels, hint, hotkey, onChange }: { which: "listen" | "speak" | "subtitles"; channels: ChannelState; hint: string | null; hotkey?: string; onChange: (c: ChannelChange) => void }) {
  if (hint) {
    const label = translate(`channels.${which}.label`);
    return (
      <button type="button" className="chip" disabled title={hint}>
        <span className="chip-label">{label}</span>
        <span className="chip-value">{translate("home.chips.unavailable")}</span>
      </button>
    );
  }
  if (which === "listen") return <ListenChip channels={channels} onChange={onChange} />;
  if (which === "subtitles") {
    const label = translate("channels.subtitles.label");
    const value = translate(channels.subtitles ? "home.chips.bilingual" : "home.chips.off");
    return (
      <Chip icon="subtitles" label={label} value={value} title={`${label}: ${value}`} menuLabel={label}
        entries={[
          { kind: "item", key: "on", label: translate("home.chips.bilingual"), checked: channels.subtitles, onSelect: () => onChange({ subtitles: true }) },
          { kind: "item", key: "off", label: translate("home.chips.off"), checked: !channels.subtitles, onSelect: () => onChange({ subtitles: false }) },
        ]}
      />
    );
  }
  const key = formatShortcut(hotkey ?? DEFAULT_PTT);
  const label = translate("channels.speak.label");
  const mode = channels.speakMode;
  const modeName = (m: SpeakMode) => translate(`channels.speak.modes.${m}`);
  const value = mode === "pushToTalk" ? <Kbd>{key}</Kbd> : modeName(mode);
  const titleValue = mode === "pushToTalk" ? translate("home.chips.speakHold", { key }) : modeName(mode);
  const entry = (m: SpeakMode, text: string): MenuEntry => ({ kind: "item", key: m, label: text, checked: mode === m, onSelect: () => onChange({ speakMode: m }) });
  return (
    <Chip icon="app" label={label} value={value} title={`${label}: ${titleValue}`} menuLabel={label}
      entries={[entry("pushToTalk", translate("home.chips.speakHoldMenu", { key })), entry("continuous", modeName("continuous")), entry("off", modeName("off"))]}
    />
  );
}
