// Devices, meeting apps, permissions, the virtual microphone's driver and accessibility.

export interface MeetingApp {
  bundleId: string;
  name: string;
  pid: number | null;
  inCall: boolean;
  callStartedAtUnixMs: number | null;
  isBrowser: boolean;
  producingAudio: boolean;
}

export type PermissionKind = "microphone" | "systemAudio";

export type PermissionState = "granted" | "denied" | "notDetermined" | "unknown";

export type DeviceCheckState = "ok" | "warning" | "error" | "unknown";

export interface DeviceCheck {
  state: DeviceCheckState;
  name: string | null;
  detail: string | null;
}

export interface DeviceStatus {
  microphone: DeviceCheck;
  output: DeviceCheck;
  meetingAudio: DeviceCheck;
  virtualMic: DeviceCheck;
}

export interface OutputDevice {
  uid: string;
  name: string;
  isHeadphones: boolean | null;
  isSystemDefault: boolean;
}

export interface Permissions {
  microphone: PermissionState;
  systemAudio: PermissionState;
}

export interface AccessibilityPrefs {
  reduceTransparency: boolean;
  increaseContrast: boolean;
  reduceMotion: boolean;
}

export interface DriverStatus {
  installedVersion: string | null;
  bundledVersion: string | null;
  needsReinstall: boolean;
}
