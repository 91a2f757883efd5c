import { presentAlert } from "../../alerts/present";
import { translate } from "../../i18n/catalog";
import { formatSeconds, formatShortcut } from "../../i18n/format";
import { hasSpeech, languageName, sortLanguages, speechNotices } from "../../i18n/languages";
import { productInfo } from "../../i18n/product";
import type {
  AccountState, Alert, AlertActionId, DeviceStatus, LanguagePair, MeetingApp, ProviderStatus, SessionSnapshot, Settings, SpeakMode, TrayMenuItem,
} from "../../ipc";
import { appName, meetingAppSubject, meetingTitle, preferredMeeting } from "../../lib/meetingApps";
import { isSessionActive, shownStatus } from "../../stores/session";

export const ORIGINAL_VOLUME_STEPS = [0, 10, 20, 30, 50, 100] as const;

export type TrayIcon = "statusAvailable" | "statusUnavailable" | "statusPartiallyAvailable" | "statusNone";

export type TrayAction =
  | { kind: "start" }
  | { kind: "stop" }
  | { kind: "pause" }
  | { kind: "resume" }
  | { kind: "languages"; pair: LanguagePair }
  | { kind: "listen"; on: boolean }
  | { kind: "originalVolume"; percent: number }
  | { kind: "speakMode"; mode: SpeakMode }
  | { kind: "mic"; muted: boolean }
  | { kind: "overlay"; visible: boolean }
  | { kind: "warning" }
  | { kind: "openMain"; route: string | null }
  | { kind: "quit" };

export interface TrayWarning {
  tone: "error" | "warning";
  text: string;
  /** What choosing the warning row does; none opens the main window. */
  run: { kind: "alert"; alert: Alert; action: AlertActionId } | { kind: "route"; route: string } | null;
}

export interface TrayState {
  state: SessionSnapshot | null;
  lagMs: number | null;
  settings: Settings | null;
  account: AccountState | null;
  alerts: readonly Alert[];
  device: DeviceStatus | null;
  providers: ProviderStatus[] | null;
  apps: MeetingApp[];
  elapsed: string | null;
  now: number;
  startFailure: string | null;
}

const SEVERITY = { error: 2, warning: 1, info: 0 } as const;

/** The alert the tray speaks for: the most severe, then the newest, then the earliest in the list. */
export function topAlert(alerts: readonly Alert[]): Alert | null {
  let best: Alert | null = null;
  for (const a of alerts) {
    if (!best || SEVERITY[a.severity] > SEVERITY[best.severity] || (SEVERITY[a.severity] === SEVERITY[best.severity] && a.raisedAtUnixMs > best.raisedAtUnixMs)) best = a;
  }
  return best;
}

/** The tray's preferred meeting: an app in a call or playing sound, else the session's meeting while in a call. */
export function trayMeeting(s: Pick<TrayState, "apps" | "state">): MeetingApp | null {
  return preferredMeeting(s.apps) ?? (s.state?.meeting?.inCall ? s.state.meeting : null);
}

export function trayWarning(s: TrayState): TrayWarning | null {
  const alert = topAlert(s.alerts);
  if (alert) {
    const action = alert.actions.find((a) => a.primary) ?? alert.actions.find((a) => a.id !== "dismiss") ?? alert.actions[0];
    return {
      tone: alert.severity === "error" ? "error" : "warning",
      text: presentAlert(alert, { microphoneName: s.device?.microphone.name ?? null }).title,
      run: action ? { kind: "alert", alert, action: action.id } : null,
    };
  }
  const active = isSessionActive(s.state);
  if (s.startFailure && !active) return { tone: "error", text: s.startFailure, run: null };
  if (active) return null;
  const check = s.device?.virtualMic;
  if (!check || check.state === "ok") return null;
  if (check.detail === "virtualMic.notInstalled") {
    return { tone: "warning", text: translate("tray.virtualMicNotInstalled"), run: { kind: "route", route: "/onboarding?step=device" } };
  }
  if (check.detail === "virtualMic.notSelected") {
    const meeting = trayMeeting(s);
    const app = meetingAppSubject(check.name ?? (meeting ? appName(meeting) : null));
    return { tone: "warning", text: translate("tray.virtualMicNotSelected", { app }), run: { kind: "route", route: "/onboarding?step=connect" } };
  }
  return null;
}

type Entry = TrayMenuItem;

class MenuBuilder {
  readonly actions = new Map<string, TrayAction>();

  item(name: string, text: string, o: { action?: TrayAction; enabled?: boolean; checked?: boolean; accelerator?: string | null; icon?: TrayIcon } = {}): Entry {
    const id = `tray.${name}`;
    if (o.action) this.actions.set(id, o.action);
    return {
      kind: "item", id, text, enabled: o.action ? (o.enabled ?? true) : false,
      checked: o.checked ?? null, accelerator: o.accelerator ?? null, icon: o.icon ?? null,
    };
  }

  submenu(name: string, text: string, items: Entry[], enabled = true): Entry {
    return { kind: "submenu", id: `tray.${name}`, text, enabled, items };
  }
}

const SEPARATOR: Entry = { kind: "separator" };

function languageRows(b: MenuBuilder, pair: LanguagePair): Entry[] {
  const side = (which: "mine" | "theirs") => {
    const other = which === "mine" ? "theirs" : "mine";
    let codes = sortLanguages().filter((c) => c !== pair[other]);
    if (!codes.includes(pair[which])) codes = [pair[which], ...codes];
    return codes.map((code) =>
      b.item(`${which}.${code}`, hasSpeech(code) ? languageName(code) : `${languageName(code)} · ${translate("languages.picker.textOnly")}`, {
        checked: code === pair[which],
        action: { kind: "languages", pair: { ...pair, [which]: code } },
      }),
    );
  };
  return [
    b.submenu("mine", `${translate("tray.mine")} · ${languageName(pair.mine)}`, side("mine")),
    b.submenu("theirs", `${translate("tray.theirs")} · ${languageName(pair.theirs)}`, side("theirs")),
    b.item("swap", translate("tray.swapLanguages"), { action: { kind: "languages", pair: { mine: pair.theirs, theirs: pair.mine } } }),
  ];
}

function sessionRows(b: MenuBuilder, s: TrayState, state: SessionSnapshot): Entry[] {
  const hk = s.settings?.hotkeys;
  const status = state.status;
  let statusText = `${state.meeting ? meetingTitle(state.meeting) : productInfo.displayName} · ${translate(`status.${shownStatus(state)}`)}`;
  if (s.elapsed) statusText += ` ${s.elapsed}`;
  if (status === "live" && s.lagMs !== null) statusText += ` · ${translate("session.latency")} ${formatSeconds(s.lagMs)}`;
  const paused = status === "paused";
  const hints = speechNotices(state.languages);
  const listenOn = state.channels.listen && hasSpeech(state.languages.mine);
  const percent = state.channels.originalVolumePercent;
  const steps = [...new Set<number>([...ORIGINAL_VOLUME_STEPS, percent])].sort((a, b) => a - b);
  const mode = state.channels.speakMode;
  const ptt = formatShortcut(hk?.pushToTalk ?? "Alt+Space");
  const speakText = hints.speak ?? (mode === "pushToTalk" ? translate("tray.speakHold", { key: ptt }) : translate(mode === "continuous" ? "tray.speakContinuous" : "tray.speakOff"));
  const rows: Entry[] = [
    b.item("status", statusText, { icon: status === "live" ? "statusAvailable" : "statusNone" }),
    SEPARATOR,
    b.item("pause", translate(paused ? "session.resume" : "session.pause"), {
      action: { kind: paused ? "resume" : "pause" }, enabled: status === "live" || paused, accelerator: hk?.pause ?? null,
    }),
    b.item("stop", translate("session.end"), { action: { kind: "stop" }, enabled: status !== "stopping", accelerator: hk?.toggleSession ?? null }),
    SEPARATOR,
    ...languageRows(b, state.languages),
    SEPARATOR,
    hints.listen
      ? b.item("listen", `${translate("channels.listen.label")} · ${hints.listen}`, { checked: false })
      : b.item("listen", `${translate("channels.listen.label")} · ${s.device?.output.name ?? translate("channels.listen.headphones")}`, {
          checked: listenOn, action: { kind: "listen", on: !listenOn },
        }),
    b.submenu(
      "volume",
      translate("tray.balanceValue", { percent }),
      steps.map((n) => b.item(`volume.${n}`, translate("tray.balanceValue", { percent: n }), { checked: n === percent, action: { kind: "originalVolume", percent: n } })),
      listenOn,
    ),
    b.item("mic", translate("channels.mic.label"), {
      checked: !state.channels.micMuted, accelerator: hk?.toggleMic ?? null, action: { kind: "mic", muted: !state.channels.micMuted },
    }),
    b.submenu(
      "speak",
      `${translate("channels.speak.label")} · ${speakText}`,
      (["pushToTalk", "continuous", "off"] as SpeakMode[]).map((m) =>
        b.item(`speak.${m}`, translate(`channels.speak.modes.${m}`), { checked: m === mode, action: { kind: "speakMode", mode: m } }),
      ),
      hints.speak === null && !state.channels.micMuted,
    ),
  ];
  if (s.settings?.overlayPolicy !== "never") {
    rows.push(b.item("overlay", translate("tray.showOverlay"), {
      checked: state.overlayVisible, accelerator: hk?.toggleOverlay ?? null, action: { kind: "overlay", visible: !state.overlayVisible },
    }));
  }
  return rows;
}

function idleRows(b: MenuBuilder, s: TrayState): Entry[] {
  let status: string = productInfo.displayName;
  if (s.providers !== null) {
    const working = s.providers.some((p) => p.id !== "mock" && p.configured);
    status += ` · ${translate(working ? "tray.serviceOk" : "tray.noProvider")}`;
  }
  const meeting = trayMeeting(s);
  let meetingRow: Entry;
  if (!meeting) meetingRow = b.item("meeting", translate("tray.noMeeting"), { icon: "statusNone" });
  else {
    let detail: string;
    if (meeting.inCall) {
      const minutes = meeting.callStartedAtUnixMs === null ? 0 : Math.floor((s.now - meeting.callStartedAtUnixMs) / 60_000);
      detail = minutes >= 1 ? translate("tray.inCallFor", { minutes }) : translate("tray.inCall");
    } else detail = translate("tray.playing");
    meetingRow = b.item("meeting", `${meetingTitle(meeting)} · ${detail}`, { icon: "statusAvailable" });
  }
  return [
    b.item("status", status),
    meetingRow,
    SEPARATOR,
    b.item("start", translate("session.start"), { action: { kind: "start" }, enabled: s.settings !== null, accelerator: s.settings?.hotkeys.toggleSession ?? null }),
    ...(s.settings ? languageRows(b, s.settings.languages) : []),
  ];
}

/** The whole tray menu as data, with the action behind each item id. */
export function buildTrayMenu(s: TrayState): { menu: { items: Entry[] }; actions: Map<string, TrayAction>; warning: TrayWarning | null } {
  const b = new MenuBuilder();
  const state = s.state;
  const warning = trayWarning(s);
  const items: Entry[] = [...(state && isSessionActive(state) ? sessionRows(b, s, state) : idleRows(b, s)), SEPARATOR];
  if (warning) {
    items.push(b.item("warning", warning.text, { icon: warning.tone === "error" ? "statusUnavailable" : "statusPartiallyAvailable", action: { kind: "warning" } }), SEPARATOR);
  }
  const signedIn = s.account?.status === "signedIn" && s.account.account !== null;
  items.push(
    b.item("openMain", translate("tray.openMain"), { action: { kind: "openMain", route: null } }),
    b.item("settings", translate("tray.settings"), { action: { kind: "openMain", route: "/settings" } }),
    SEPARATOR,
    signedIn
      ? b.item("account", s.account!.account!.name, { action: { kind: "openMain", route: "/settings/account" } })
      : b.item("account", translate("account.tray.signIn"), { action: { kind: "openMain", route: null } }),
    b.item("quit", translate("tray.quit"), { action: { kind: "quit" } }),
  );
  return { menu: { items }, actions: b.actions, warning };
}
