import { useCallback, useEffect, useState } from "react";
import { Link } from "react-router";
import { hasText, translate } from "../../../i18n/catalog";
import * as ipc from "../../../ipc";
import type { DeviceCheck, DeviceStatus, Permissions, PermissionState } from "../../../ipc";
import { meetingAppSubject } from "../../../lib/meetingApps";
import { requestPermissionFlow } from "../../../lib/permissions";
import { reportError } from "../../../stores/errors";
import { Group, Row, SectionFrame } from "./layout";

/** The text of a device check: its detail's catalogue text, else its name, else "Checking…". */
export function deviceCheckText(check: DeviceCheck): string {
  const key = check.detail ? `devices.${check.detail}` : null;
  if (key && hasText(key)) return translate(key, { name: meetingAppSubject(check.name) });
  return check.name ?? translate("home.devices.unknown");
}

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
