import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Icon } from "../../../lib/icons";
import { textList, translate } from "../../../i18n/catalog";
import { formatShortcut } from "../../../i18n/format";
import { isWindowsPlatform } from "../../../i18n/platform";
import { productInfo } from "../../../i18n/product";
import { isNative } from "../../../ipc/client";
import * as ipc from "../../../ipc";
import type { DeviceStatus, LanguagePair, PermissionState } from "../../../ipc";
import { LanguageField } from "../settings/LanguageField";
import { meterFill } from "../../../lib/levels";
import { isBrowserKey, meetingAppKey, preferredMeeting } from "../../../lib/meetingApps";
import { requestPermissionFlow } from "../../../lib/permissions";
import { Kbd, Template } from "../../../lib/Template";
import { editSettings } from "../../../stores/actions";
import { reportError } from "../../../stores/errors";
import { useSession, useSettings } from "../../../stores/hooks";
import { displayTarget, sessionStore } from "../../../stores/session";

export const DEVICE_POLL_MS = 2000;

/** The device status, fetched at once (failure reported) and then every interval (failures ignored). */
export function usePollDeviceStatus(intervalMs: number) {
  const [status, setStatus] = useState<DeviceStatus | null>(null);
  const refresh = useCallback(() => ipc.getDeviceStatus().then(setStatus, reportError), []);
  useEffect(() => {
    let live = true;
    ipc.getDeviceStatus().then((s) => live && setStatus(s), reportError);
    const timer = setInterval(() => {
      ipc.getDeviceStatus().then((s) => live && setStatus(s), () => undefined);
    }, intervalMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [intervalMs]);
  return { status, refresh };
}

/** Without a sound server every device check says so; the microphone's is read. */
const noSoundServer = (status: DeviceStatus | null) => status?.microphone.detail === "microphone.noSoundServer";

function Banner({ tone, busy = false, children, action }: { tone: "success" | "info"; busy?: boolean; children: ReactNode; action?: ReactNode }) {
  return (
    <div className={`banner ${tone}`} role="status">
      {busy ? <span className="spinner" aria-hidden="true" /> : <Icon name={tone === "success" ? "check" : "info"} />}
      <span className="banner-text">{children}</span>
      {action}
    </div>
  );
}

export function PermissionsStep() {
  const [state, setState] = useState<PermissionState | null>(null);
  useEffect(() => {
    const fetch = () => ipc.getPermissions().then((p) => setState(p.microphone), reportError);
    fetch();
    window.addEventListener("focus", fetch);
    return () => window.removeEventListener("focus", fetch);
  }, []);
  const allow = async () => {
    try {
      const next = await requestPermissionFlow("microphone", state ?? undefined);
      if (next) setState(next);
    } catch (error) {
      reportError(error);
    }
  };
  return (
    <div className="step-rows">
      <div className="settings-row">
        <span className="tile" aria-hidden="true"><Icon name="mic" size={20} /></span>
        <div className="row-text">
          <span className="row-label">{translate("settings.devices.microphonePermission")}</span>
          <span className="row-hint">{translate("settings.devices.microphonePermissionHint")}</span>
        </div>
        <div className="row-control">
          {state === "granted" ? (
            <span className="status-text">
              <span className="dot ok" aria-hidden="true" /> {translate("onboarding.steps.permissions.granted")}
            </span>
          ) : state === "denied" ? (
            <button type="button" className="btn small" onClick={() => ipc.openSystemSettings("microphone").catch(reportError)}>
              {translate("settings.devices.openSystemSettings")}
            </button>
          ) : (
            <button type="button" className="btn small" onClick={() => void allow()}>
              {translate("onboarding.steps.permissions.grant")}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

export function DeviceStep() {
  const { status, refresh } = usePollDeviceStatus(DEVICE_POLL_MS);
  const [busy, setBusy] = useState(false);
  const [restartNeeded, setRestartNeeded] = useState(false);
  const install = async () => {
    setBusy(true);
    try {
      const restart = await ipc.installVirtualMic(translate("onboarding.steps.device.adminPrompt"));
      await refresh();
      if (restart && isWindowsPlatform()) setRestartNeeded(true);
    } catch (error) {
      reportError(error);
    } finally {
      setBusy(false);
    }
  };
  if (status && status.virtualMic.detail !== "virtualMic.notInstalled") {
    return <Banner tone="success">{translate("onboarding.steps.device.installed")}</Banner>;
  }
  if (restartNeeded) {
    return (
      <Banner
        tone="info"
        action={
          <button type="button" className="btn small" onClick={() => void refresh()}>
            {translate("onboarding.steps.device.recheck")}
          </button>
        }
      >
        {translate("onboarding.steps.device.restartNeeded")}
      </Banner>
    );
  }
  return (
    <Banner
      tone="info"
      busy={busy}
      action={
        <button type="button" className="btn small" disabled={busy} onClick={() => void install()}>
          {translate(busy ? "onboarding.steps.device.installing" : "onboarding.steps.device.install")}
        </button>
      }
    >
      {translate(noSoundServer(status) ? "onboarding.steps.device.noSoundServer" : "onboarding.steps.device.notInstalled")}
    </Banner>
  );
}

export function LanguagesStep() {
  const languages = useSettings((s) => s.settings?.languages);
  if (!languages) return null;
  const write = (pair: LanguagePair) => void editSettings((s) => ({ ...s, languages: pair }));
  return (
    <div className="languages-step">
      <div className="language-side">
        <span id="onboarding-mine">{translate("home.iSpeak")}</span>
        <LanguageField label={translate("home.iSpeak")} labelId="onboarding-mine" value={languages.mine} onPick={(mine) => write({ ...languages, mine })} />
      </div>
      <button
        type="button"
        className="btn icon outlined"
        aria-label={translate("home.swap")}
        title={translate("home.swap")}
        onClick={() => write({ mine: languages.theirs, theirs: languages.mine })}
      >
        <span aria-hidden="true">⇄</span>
      </button>
      <div className="language-side">
        <span id="onboarding-theirs">{translate("home.theySpeak")}</span>
        <LanguageField label={translate("home.theySpeak")} labelId="onboarding-theirs" value={languages.theirs} onPick={(theirs) => write({ ...languages, theirs })} />
      </div>
    </div>
  );
}

export const pushToTalkKey = (shortcut: string | undefined): string => formatShortcut(shortcut ?? "Alt+Space");

/** Body of the try step: outside the program it invites the in-page test, inside it points to the shortcut. */
export function TryBody() {
  const shortcut = useSettings((s) => s.settings?.hotkeys.pushToTalk);
  return (
    <Template
      textKey={isNative() ? "onboarding.steps.try.bodyLive" : "onboarding.steps.try.body"}
      parts={{ key: <Kbd>{pushToTalkKey(shortcut)}</Kbd> }}
    />
  );
}

const METER_BARS = 7;

export function TryStep() {
  const [held, setHeld] = useState(false);
  const heldRef = useRef(false);
  const known = useRef(new Set(sessionStore.getState().segments.map((s) => s.id)));
  const level = useSession((s) => (s.levels?.me.speaking ? s.levels.me.rmsDb : null));
  const result = useSession((s) => {
    for (let i = s.segments.length - 1; i >= 0; i--) {
      const seg = s.segments[i];
      if (seg.stream === "me" && seg.stability === "final" && !known.current.has(seg.id)) return seg;
    }
    return null;
  });

  const hold = useCallback((on: boolean) => {
    if (heldRef.current === on) return;
    heldRef.current = on;
    setHeld(on);
    ipc.setPushToTalk(on).catch(reportError);
  }, []);
  useEffect(() => () => {
    if (heldRef.current) ipc.setPushToTalk(false).catch(reportError);
  }, []);

  if (isNative()) return null;
  const isHoldKey = (e: KeyboardEvent) => e.key === " " || e.key === "Enter";
  const fill = held && level !== null ? meterFill(level) : 0;
  return (
    <div className="try-step">
      <div className="try-controls">
        <button
          type="button"
          className={`try-button ${held ? "held" : ""}`}
          aria-pressed={held}
          onPointerDown={(e) => {
            e.currentTarget.setPointerCapture?.(e.pointerId);
            hold(true);
          }}
          onPointerUp={() => hold(false)}
          onPointerCancel={() => hold(false)}
          onLostPointerCapture={() => hold(false)}
          onKeyDown={(e) => {
            if (!isHoldKey(e)) return;
            e.preventDefault();
            if (!e.repeat) hold(true);
          }}
          onKeyUp={(e) => {
            if (!isHoldKey(e)) return;
            e.preventDefault();
            hold(false);
          }}
        >
          <Icon name="mic" /> {translate(held ? "onboarding.steps.try.listening" : "onboarding.steps.try.hold")}
        </button>
        <span className="level-meter" aria-hidden="true">
          {Array.from({ length: METER_BARS }, (_, i) => (
            <span key={i} className={`meter-bar ${fill * METER_BARS > i ? "on" : ""}`} />
          ))}
        </span>
      </div>
      <div className="try-result" aria-live="polite">
        {result ? (
          <>
            <p className="line-target">{displayTarget(result)}</p>
            <p className="line-source">{result.sourceText}</p>
          </>
        ) : (
          <p className="muted">{translate("onboarding.steps.try.hint")}</p>
        )}
      </div>
    </div>
  );
}

export const CONNECT_APP_TABS = ["zoom", "tencent", "feishu", "lark", "teams", "dingtalk", "meet", "other"] as const;
export type ConnectTab = (typeof CONNECT_APP_TABS)[number];

/** The tab for a detected meeting app: a browser means Google Meet, an app its own tab when it has one. */
export function connectTabFor(app: Parameters<typeof meetingAppKey>[0] | null): ConnectTab {
  if (!app) return "zoom";
  const key = meetingAppKey(app);
  if (app.isBrowser || (key && isBrowserKey(key))) return "meet";
  return key && (CONNECT_APP_TABS as readonly string[]).includes(key) ? (key as ConnectTab) : "zoom";
}

function emphasiseMic(text: string): ReactNode {
  const mic = productInfo.virtualMicName;
  return text.split(mic).flatMap((piece, i) => (i === 0 ? [piece] : [<strong key={i}>{mic}</strong>, piece]));
}

export function ConnectStep() {
  const { status } = usePollDeviceStatus(DEVICE_POLL_MS);
  const [tab, setTab] = useState<ConnectTab>("zoom");
  useEffect(() => {
    let live = true;
    ipc.listMeetingApps().then((apps) => {
      if (!live) return;
      const app = preferredMeeting(apps) ?? apps.find((a) => a.pid !== null && !a.isBrowser) ?? null;
      setTab(connectTabFor(app));
    }, reportError);
    return () => {
      live = false;
    };
  }, []);
  const appName = translate(`onboarding.steps.connect.apps.${tab}`);
  const tabId = (t: string) => `connect-tab-${t}`;
  const onKeyDown = (e: KeyboardEvent) => {
    const at = CONNECT_APP_TABS.indexOf(tab);
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const next = CONNECT_APP_TABS[(at + step + CONNECT_APP_TABS.length) % CONNECT_APP_TABS.length];
    setTab(next);
    document.getElementById(tabId(next))?.focus();
  };
  return (
    <div className="connect-step">
      <div role="tablist" aria-label={translate("onboarding.steps.connect.appsLabel")} className="tabs" onKeyDown={onKeyDown}>
        {CONNECT_APP_TABS.map((t) => (
          <button
            key={t}
            id={tabId(t)}
            type="button"
            role="tab"
            aria-selected={tab === t}
            aria-controls="connect-panel"
            tabIndex={tab === t ? 0 : -1}
            onClick={() => setTab(t)}
          >
            {translate(`onboarding.steps.connect.apps.${t}`)}
          </button>
        ))}
      </div>
      <div id="connect-panel" role="tabpanel" aria-label={appName} className="connect-panel">
        <ol className="instructions">
          {textList(`onboarding.steps.connect.instructions.${tab}`).map((line, i) => (
            <li key={i}>{emphasiseMic(line)}</li>
          ))}
        </ol>
        <div className="screenshot-placeholder">{translate("onboarding.steps.connect.screenshot", { app: appName })}</div>
      </div>
      {status?.virtualMic.detail === "virtualMic.inUse" ? (
        <Banner tone="success">{translate("onboarding.steps.connect.connected", { app: appName })}</Banner>
      ) : (
        <Banner tone="info" busy>
          {translate("onboarding.steps.connect.waiting", { app: appName })}
        </Banner>
      )}
    </div>
  );
}
