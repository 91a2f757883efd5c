import { useCallback, useEffect, useState } from "react";
import { Link, useNavigate } from "react-router";
import { hasText, translate } from "../../../i18n/catalog";
import { formatTime } from "../../../i18n/format";
import { usesWindowsKeys } from "../../../i18n/platform";
import { productInfo } from "../../../i18n/product";
import * as ipc from "../../../ipc/commands";
import type { DeviceCheck, DeviceStatus, Permissions, PermissionState, Settings, UpdateState } from "../../../ipc/types";
import { requestPermissionFlow } from "../../../lib/permissions";
import { editSettings } from "../../../stores/actions";
import { errorText, reportError } from "../../../stores/errors";
import { useAccount, useSession, useUpdate } from "../../../stores/hooks";
import { isSessionActive } from "../../../stores/session";
import { setUpdate } from "../../../stores/simple";
import { ProductMark } from "../shell/icons";
import { Avatar, SignOutDialog, type SignOutPhase } from "../shell/MainShell";
import { HotkeyRecorder } from "./HotkeyRecorder";
import { Group, Row, SectionFrame } from "./layout";
import { HOTKEY_ORDER } from "./settingsModel";

export const FRONT_END_VERSION = "0.1.9";

/** The text of a device check: its detail's catalogue text, else its name, else "Checking…". */
export function deviceCheckText(check: DeviceCheck): string {
  const key = check.detail ? `devices.${check.detail}` : null;
  if (key && hasText(key)) return translate(key, { name: check.name ?? "" });
  return check.name ?? translate("home.devices.unknown");
}

// ---- account

export function AccountSection() {
  const account = useAccount((s) => s.state?.account ?? null);
  const [signingOut, setSigningOut] = useState<SignOutPhase>("closed");
  if (!account) return null;
  const first = account.signInMethods[0];
  const method = !first || first === "email" ? translate("account.settings.methodEmail") : first[0].toUpperCase() + first.slice(1);
  return (
    <SectionFrame title={translate("settings.sections.account")}>
      <Group>
        <div className="settings-row identity-row">
          <Avatar account={account} size={44} />
          <div className="row-text">
            <strong className="row-label" title={account.name}>
              {account.name}
            </strong>
            <span className="row-hint">
              {account.email ? `${account.email} · ` : ""}
              {translate("account.settings.signedInWith", { method })}
            </span>
          </div>
          <div className="row-control">
            <button type="button" className="btn small" onClick={() => setSigningOut("open")}>
              {translate("account.settings.signOut")}
            </button>
          </div>
        </div>
      </Group>
      <Group title={translate("account.settings.serviceTitle")}>
        <Row label={translate("account.settings.serviceStatus")} hint={translate("account.settings.serviceProvided")}>
          {() => (
            <span className="status-text">
              <span className="dot ok" aria-hidden="true" /> {translate("account.settings.serviceOk")}
            </span>
          )}
        </Row>
      </Group>
      <SignOutDialog phase={signingOut} setPhase={setSigningOut} />
    </SectionFrame>
  );
}

// ---- audio and permissions

const DEVICE_ROWS = ["microphone", "output", "meetingAudio", "virtualMic"] as const;

function StateMark({ state }: { state: DeviceCheck["state"] | undefined }) {
  const look = state === "ok" ? "ok" : state === "warning" || state === "error" ? "warning" : "neutral";
  const glyph = look === "ok" ? "✓" : look === "warning" ? "!" : "–";
  return (
    <span className={`state-mark ${look}`} role="img" aria-label={translate(`settings.devices.states.${state === "ok" ? "granted" : "unknown"}`)}>
      {glyph}
    </span>
  );
}

export function DevicesSection() {
  const [status, setStatus] = useState<DeviceStatus | null>(null);
  const [permissions, setPermissions] = useState<Permissions | null>(null);
  const refresh = useCallback(() => {
    ipc.getDeviceStatus().then(setStatus, reportError);
    ipc.getPermissions().then(setPermissions, reportError);
  }, []);
  useEffect(() => {
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [refresh]);

  const mic = permissions?.microphone ?? null;
  const allow = async () => {
    try {
      const state = await requestPermissionFlow("microphone", mic ?? undefined);
      if (state) setPermissions((p) => (p ? { ...p, microphone: state } : p));
    } catch (error) {
      reportError(error);
    }
  };

  return (
    <SectionFrame title={translate("settings.sections.devices")} description={translate("settings.devices.description")}>
      <Group
        title={translate("settings.devices.devicesGroup")}
        aside={
          <button type="button" className="btn small ghost" onClick={refresh}>
            {translate("settings.devices.recheck")}
          </button>
        }
      >
        {DEVICE_ROWS.map((row) => {
          const check = status?.[row];
          const detail = check?.detail;
          return (
            <Row key={row} label={translate(`settings.devices.rows.${row}`)} hint={check ? deviceCheckText(check) : translate("settings.devices.checking")}>
              {() =>
                detail === "virtualMic.notInstalled" || detail === "virtualMic.notSelected" ? (
                  <Link to={detail === "virtualMic.notInstalled" ? "/onboarding?step=device" : "/onboarding?step=connect"}>{translate("settings.devices.setupGuide")}</Link>
                ) : (
                  <StateMark state={check?.state} />
                )
              }
            </Row>
          );
        })}
      </Group>
      <Group title={translate("settings.devices.permissions")}>
        <Row label={translate("settings.devices.microphonePermission")} hint={translate("settings.devices.microphonePermissionHint")}>
          {({ hintId }) => <PermissionControl state={mic} onAllow={() => void allow()} describedBy={hintId} />}
        </Row>
      </Group>
    </SectionFrame>
  );
}

function PermissionControl({ state, onAllow, describedBy }: { state: PermissionState | null; onAllow: () => void; describedBy?: string }) {
  if (state === null) return <span className="muted">{translate("settings.devices.checking")}</span>;
  if (state === "granted") {
    return (
      <span className="status-text">
        <span className="dot ok" aria-hidden="true" /> {translate("settings.devices.states.granted")}
      </span>
    );
  }
  const denied = state === "denied";
  return (
    <span className="status-text">
      <span className={`dot ${denied ? "error" : "warning"}`} aria-hidden="true" /> {translate(`settings.devices.states.${state}`)}
      {denied ? (
        <button type="button" className="btn small" aria-describedby={describedBy} onClick={() => ipc.openSystemSettings("microphone").catch(reportError)}>
          {translate("settings.devices.openSystemSettings")}
        </button>
      ) : (
        <button type="button" className="btn small" aria-describedby={describedBy} onClick={onAllow}>
          {translate("settings.devices.grant")}
        </button>
      )}
    </span>
  );
}

// ---- shortcuts

export function HotkeysSection({ settings }: { settings: Settings }) {
  return (
    <SectionFrame title={translate("settings.sections.hotkeys")} description={translate("settings.hotkeys.description")}>
      <Group>
        {HOTKEY_ORDER.map((action) => (
          <Row key={action} label={translate(`settings.hotkeys.${action}`)} hint={translate(`settings.hotkeys.hints.${action}`)}>
            {({ labelId }) => <HotkeyRecorder action={action} hotkeys={settings.hotkeys} labelledBy={labelId} />}
          </Row>
        ))}
      </Group>
    </SectionFrame>
  );
}

// ---- about and update

export function AboutSection() {
  const navigate = useNavigate();
  const rerun = async () => {
    if (await editSettings((s) => ({ ...s, onboardingDone: false }))) navigate("/onboarding");
  };
  return (
    <SectionFrame title={translate("settings.sections.about")} description={translate("settings.about.description")}>
      <Group>
        <div className="settings-row about-row">
          <ProductMark size={28} />
          <div className="row-text">
            <strong className="row-label">{productInfo.displayName}</strong>
            <span className="row-hint">{translate("settings.about.version", { version: FRONT_END_VERSION })}</span>
            {usesWindowsKeys() && <span className="row-hint">{translate("settings.about.vbCable")}</span>}
          </div>
        </div>
        <Row label={translate("settings.about.onboarding")} hint={translate("settings.about.onboardingHint")}>
          {({ hintId }) => (
            <button type="button" className="btn small" aria-describedby={hintId} onClick={() => void rerun()}>
              {translate("settings.about.rerunOnboarding")}
            </button>
          )}
        </Row>
      </Group>
      <UpdateGroup />
    </SectionFrame>
  );
}

export function updateStatusText(state: UpdateState, sessionActive: boolean): string {
  const available = state.available;
  let text = "";
  if (!state.enabled) text = translate("update.settings.disabled");
  else if (available?.mandatory && state.status !== "ready") text = translate("update.settings.mandatory");
  else if (state.status === "ready" && available) text = translate("update.settings.ready", { version: available.version });
  else if (state.status === "downloading" && available)
    text =
      state.progress === null
        ? translate("update.settings.downloading", { version: available.version })
        : translate("update.settings.downloadingPercent", { version: available.version, percent: Math.round(state.progress) });
  else if (state.status === "checking") text = translate("update.settings.checking");
  else if (state.status === "failed") text = translate("update.settings.failed", { reason: errorText({ code: state.errorCode ?? "update.failed", message: "" }) });
  else if (state.status === "upToDate")
    text =
      translate("update.settings.upToDate") +
      (state.lastCheckedMs !== null ? ` · ${translate("update.settings.lastChecked", { time: formatTime(state.lastCheckedMs) })}` : "");
  if (state.status === "ready") text += ` · ${translate(sessionActive ? "update.settings.sessionActive" : "update.settings.readyHint")}`;
  return text;
}

export function UpdateGroup() {
  const state = useUpdate((s) => s.state);
  const active = useSession((s) => isSessionActive(s.state));
  if (!state) return null;
  const check = () => ipc.checkForUpdates().then(setUpdate, reportError);
  const install = () => ipc.installUpdate().catch(reportError);
  const busy = state.status === "checking" || state.status === "downloading";
  const notes = state.available?.notes.trim();
  return (
    <Group title={translate("update.settings.title")}>
      <p className="update-status" role="status">
        {updateStatusText(state, active)}
      </p>
      <Row label={translate("update.settings.current", { version: state.currentVersion })}>
        {() =>
          state.status === "ready" ? (
            <button type="button" className="btn small primary" disabled={active} onClick={() => void install()}>
              {translate("update.settings.restart")}
            </button>
          ) : (
            <button type="button" className="btn small" disabled={!state.enabled || busy} onClick={() => void check()}>
              {translate(state.status === "checking" ? "update.settings.checking" : "update.settings.check")}
            </button>
          )
        }
      </Row>
      {notes && (
        <div className="update-notes">
          <h3>{translate("update.settings.notes")}</h3>
          <p>{notes}</p>
        </div>
      )}
    </Group>
  );
}
