import { usesWindowsKeys } from "../../../i18n/platform";
import type { Alert, DeviceStatus, MeetingApp, PermissionKind, Permissions, SpeakMode } from "../../../ipc";
import { meetingAppSubject } from "../../../lib/meetingApps";

export type StepId = "permissions" | "virtualMic";

export interface SetupStep {
  id: StepId;
  done: boolean;
  missing: PermissionKind[];
  route: string;
}

/** The kinds a user must grant on this platform; system audio is never asked for with Windows rules. */
const askedKinds = (): PermissionKind[] => (usesWindowsKeys() ? ["microphone"] : ["microphone", "systemAudio"]);

export function setupSteps(permissions: Permissions, device: DeviceStatus): SetupStep[] {
  const missing = askedKinds().filter((kind) => permissions[kind] !== "granted");
  return [
    { id: "permissions", done: missing.length === 0, missing, route: "/onboarding?step=permissions" },
    { id: "virtualMic", done: device.virtualMic.detail !== "virtualMic.notInstalled", missing: [], route: "/onboarding?step=device" },
  ];
}

export function checklistShown(steps: SetupStep[] | null, active: boolean, onboardingDone: boolean | null): boolean {
  if (!steps || active || onboardingDone === null) return false;
  const permissionsDone = steps[0].done;
  return steps.some((s) => !s.done) && (!onboardingDone || !permissionsDone);
}

export type DeviceNoticeId =
  | "systemAudioPermission"
  | "meetingAudio"
  | "microphonePermission"
  | "microphoneMissing"
  | "virtualMicNotInstalled"
  | "virtualMicNotSelected"
  | "echoRisk";

export type NoticeFix = { kind: "permission"; permission: PermissionKind } | { kind: "route"; route: string };

export interface DeviceNotice {
  id: DeviceNoticeId;
  args: Record<string, string>;
  fix: NoticeFix | null;
}

export interface NoticeInputs {
  device: DeviceStatus | null;
  alerts: readonly Alert[];
  speakMode: SpeakMode;
  listen: boolean;
  meetingName: string;
  speakersName: string;
}

/** The most pressing device problem for the shown channels, or null. */
export function deviceNotice({ device, alerts, speakMode, listen, meetingName, speakersName }: NoticeInputs): DeviceNotice | null {
  const has = (test: (a: Alert["kind"]) => boolean) => alerts.some((a) => test(a.kind));
  const speakOn = speakMode !== "off";
  const permissionAlert = (p: PermissionKind) => has((k) => k.kind === "permissionMissing" && k.permission === p);
  if (permissionAlert("systemAudio")) return { id: "systemAudioPermission", args: {}, fix: { kind: "permission", permission: "systemAudio" } };
  if (device?.meetingAudio.detail === "meetingAudio.silent") {
    return { id: "meetingAudio", args: { app: device.meetingAudio.name ?? meetingName }, fix: null };
  }
  if (speakOn && (permissionAlert("microphone") || device?.microphone.detail === "microphone.permissionDenied")) {
    return { id: "microphonePermission", args: {}, fix: { kind: "permission", permission: "microphone" } };
  }
  if (speakOn && device?.microphone.detail === "microphone.missing") return { id: "microphoneMissing", args: {}, fix: null };
  if (speakOn && (has((k) => k.kind === "driverNotInstalled") || device?.virtualMic.detail === "virtualMic.notInstalled")) {
    return { id: "virtualMicNotInstalled", args: {}, fix: { kind: "route", route: "/onboarding?step=device" } };
  }
  const notSelected = alerts.find((a) => a.kind.kind === "virtualMicNotSelected");
  if (speakOn && (notSelected || device?.virtualMic.detail === "virtualMic.notSelected")) {
    const alertApp = notSelected?.kind.kind === "virtualMicNotSelected" ? notSelected.kind.appName : null;
    return {
      id: "virtualMicNotSelected",
      args: { app: meetingAppSubject(alertApp || device?.virtualMic.name || meetingName) },
      fix: { kind: "route", route: "/onboarding?step=connect" },
    };
  }
  if (listen && device?.output.detail === "output.speakersEchoRisk") {
    return { id: "echoRisk", args: { device: device.output.name ?? speakersName }, fix: null };
  }
  return null;
}

/** "99+" above 99. */
export const countBadge = (n: number): string => (n > 99 ? "99+" : String(n));

/** Apps in a call or producing sound first, then the other open ones. */
export function meetingMenuGroups(apps: readonly MeetingApp[]): { active: MeetingApp[]; open: MeetingApp[] } {
  const busy = (a: MeetingApp) => a.inCall || a.producingAudio;
  return { active: apps.filter(busy), open: apps.filter((a) => !busy(a)) };
}
