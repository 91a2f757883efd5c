import { useEffect, useMemo, useRef, useState } from "react";
import { translate } from "../../i18n/catalog";
import { formatShortcut } from "../../i18n/format";
import { isNative } from "../../ipc/client";
import * as ipc from "../../ipc";
import type { DeviceStatus, MeetingApp, ProviderStatus, TrayMenuItem } from "../../ipc";
import { useElapsed } from "../../lib/channels";
import { PreviewStage } from "../../preview/PreviewStage";
import { actOnAlert, alertStore, editSettings, errorText, reportError, settingsStore, useAccount, useAlerts, useSession, useSettings } from "../../stores";
import { meetingHeld } from "../../alerts/present";
import { buildTrayMenu, trayMeeting, type TrayAction, type TrayWarning } from "./trayMenu";
import { toAppError } from "../../ipc/client";

const REFRESH_THROTTLE_MS = 1500;
const NOW_TICK_MS = 15_000;

export interface TrayContext {
  warning: TrayWarning | null;
  meeting: MeetingApp | null;
  active: boolean;
  onStartFailure: (text: string | null) => void;
}

const send = (p: Promise<unknown>) => void p.catch(reportError);

/** Carries out one tray entry. */
export function runTrayAction(action: TrayAction, ctx: TrayContext): void {
  switch (action.kind) {
    case "start": {
      const settings = settingsStore.getState().settings;
      if (!settings) return;
      ctx.onStartFailure(null);
      ipc
        .startSession({ meetingBundleId: ctx.meeting?.bundleId ?? null, languages: settings.languages, channels: settings.defaultChannels, saveTranscript: settings.saveTranscripts })
        .catch((e: unknown) => ctx.onStartFailure(errorText(toAppError(e))));
      return;
    }
    case "stop":
      return send(ipc.stopSession());
    case "pause":
      return send(ipc.pauseSession());
    case "resume":
      return send(ipc.resumeSession());
    case "languages":
      if (ctx.active) send(ipc.setLanguages(action.pair));
      else void editSettings((s) => ({ ...s, languages: action.pair }));
      return;
    case "listen":
      return send(ipc.setChannel({ subtitles: null, listen: action.on, speakMode: null }));
    case "originalVolume":
      return send(ipc.setOriginalVolume(action.percent));
    case "speakMode":
      return send(ipc.setChannel({ subtitles: null, listen: null, speakMode: action.mode }));
    case "mic":
      return send(ipc.setChannel({ subtitles: null, listen: null, speakMode: null, micMuted: action.muted }));
    case "overlay":
      return send(ipc.setOverlayVisible(action.visible));
    case "warning": {
      const run = ctx.warning?.run;
      if (run?.kind === "alert") void actOnAlert(run.alert, run.action);
      else send(ipc.showMainWindow(run?.kind === "route" ? run.route : null));
      return;
    }
    case "openMain":
      return send(ipc.showMainWindow(action.route));
    case "quit":
      // Lines waiting for the disk are kept past the quit, but the user
      // should know the meeting is not in Meetings yet.
      if (meetingHeld(alertStore.getState().alerts)) return send(ipc.showMainWindow("/quit"));
      return send(ipc.quitApp());
  }
}

/** The device, provider and meeting-app facts the menu needs, refreshed when the menu opens. */
function useTrayDeviceInfo() {
  const [device, setDevice] = useState<DeviceStatus | null>(null);
  const [providers, setProviders] = useState<ProviderStatus[] | null>(null);
  const [apps, setApps] = useState<MeetingApp[]>([]);
  useEffect(() => {
    let last = -Infinity;
    const fetchApps = () => ipc.listMeetingApps().then(setApps, reportError);
    const refresh = () => {
      const now = Date.now();
      if (now - last < REFRESH_THROTTLE_MS) return;
      last = now;
      ipc.getDeviceStatus().then(setDevice, reportError);
      ipc.getProviderStatus().then(setProviders, reportError);
      fetchApps();
    };
    refresh();
    const stopOpening = ipc.onTrayOpening(refresh);
    const stopDetected = ipc.onMeetingDetected(fetchApps);
    return () => {
      stopOpening();
      stopDetected();
    };
  }, []);
  return { device, providers, apps };
}

/**
 * "Now" for the minutes of a call, refreshed every 15 s while the menu shows them. Without a
 * call in the menu nothing reads it, so an idle tray keeps no timer; it is read afresh the
 * moment a call shows.
 */
export function useNow(showsCall: boolean): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!showsCall) return;
    const id = setInterval(() => setTick((t) => t + 1), NOW_TICK_MS);
    return () => clearInterval(id);
  }, [showsCall]);
  // Read again on each tick and when a call starts or ends showing.
  return useMemo(() => Date.now(), [tick, showsCall]);
}

function PreviewItem({ item, run }: { item: TrayMenuItem; run: (id: string) => void }) {
  if (item.kind === "separator") return <li className="tray-separator" aria-hidden="true" />;
  if (item.kind === "submenu") {
    return (
      <li className="tray-submenu">
        <details>
          <summary className={`tray-row${item.enabled ? "" : " disabled"}`} aria-disabled={!item.enabled || undefined} data-tray-id={item.id}
            onClick={(e) => !item.enabled && e.preventDefault()}>
            <span className="tray-check" aria-hidden="true" />
            <span className="tray-text">{item.text}</span>
            <span aria-hidden="true">›</span>
          </summary>
          {item.enabled && (
            <ul aria-label={item.text}>
              {item.items?.map((child, i) => <PreviewItem key={child.id ?? i} item={child} run={run} />)}
            </ul>
          )}
        </details>
      </li>
    );
  }
  const check = item.checked === true || item.checked === false;
  return (
    <li>
      <button
        type="button"
        aria-pressed={check ? item.checked === true : undefined}
        className={`tray-row icon-${String(item.icon ?? "none")}`}
        disabled={!item.enabled}
        data-tray-id={item.id}
        onClick={() => run(item.id!)}
      >
        <span className="tray-check" aria-hidden="true">{item.checked ? "✓" : ""}</span>
        <span className="tray-text">{item.text}</span>
        {item.accelerator && <span className="tray-accel">{formatShortcut(String(item.accelerator))}</span>}
      </button>
    </li>
  );
}

function runLatest(latest: { built: ReturnType<typeof buildTrayMenu>; ctx: TrayContext | null }, id: string): void {
  const action = latest.built.actions.get(id);
  if (action && latest.ctx) runTrayAction(action, latest.ctx);
}

/** Owns the tray icon's menu: builds it from the stores, sends it when it changes and runs the chosen entry. */
export function TrayPage() {
  const state = useSession((s) => s.state);
  const lagMs = useSession((s) => s.metrics?.them.lagMs ?? null);
  const settings = useSettings((s) => s.settings);
  const account = useAccount((s) => s.state);
  const alerts = useAlerts((s) => s.alerts);
  const info = useTrayDeviceInfo();
  const elapsed = useElapsed(state?.startedAtUnixMs);
  const meeting = trayMeeting({ apps: info.apps, state });
  const now = useNow(meeting?.inCall === true && meeting.callStartedAtUnixMs !== null);
  const [startFailure, setStartFailure] = useState<string | null>(null);

  const built = useMemo(
    () => buildTrayMenu({ state, lagMs, settings, account, alerts, device: info.device, providers: info.providers, apps: info.apps, elapsed, now, startFailure }),
    [state, lagMs, settings, account, alerts, info.device, info.providers, info.apps, elapsed, now, startFailure],
  );
  const latest = useRef({ built, ctx: null as TrayContext | null });
  latest.current = {
    built,
    ctx: { warning: built.warning, meeting, active: state ? ["starting", "live", "paused"].includes(state.status) : false, onStartFailure: setStartFailure },
  };
  const lastSent = useRef<string | null>(null);

  useEffect(() => {
    const text = JSON.stringify(built.menu);
    if (text === lastSent.current) return;
    lastSent.current = text;
    ipc.setTrayMenu(built.menu).catch((error: unknown) => {
      lastSent.current = null;
      reportError(error);
    });
  }, [built]);

  const run = (id: string) => runLatest(latest.current, id);
  // Selections run against the newest build, so the listener reads it through the ref.
  useEffect(() => ipc.onTraySelected((id) => runLatest(latest.current, id)), []);

  if (isNative()) return null;
  return (
    <PreviewStage kind="tray">
      <ul className="tray-page" aria-label={translate("tray.menu")} data-testid="tray-menu">
        {built.menu.items.map((item, i) => <PreviewItem key={item.id ?? `sep-${i}`} item={item} run={run} />)}
      </ul>
    </PreviewStage>
  );
}
