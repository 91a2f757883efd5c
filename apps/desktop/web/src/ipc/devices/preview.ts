// The preview's devices: sample meeting apps, device checks and output devices, the
// permissions of the setup option, the virtual microphone's driver and accessibility.
import { arg, type Handlers, type PreviewBackend } from "../../preview/backend";
import { sampleApps } from "../../preview/samples";
import type * as T from "./types";

export class DevicesPreview {
  apps: T.MeetingApp[];
  devices: T.DeviceStatus;
  outputs: T.OutputDevice[];
  permissions: T.Permissions;
  driver: T.DriverStatus;
  accessibility: T.AccessibilityPrefs;

  constructor(private readonly backend: PreviewBackend, now: number) {
    const { options } = backend;
    this.apps = sampleApps(options.meeting, now);
    const windows = options.windows;
    this.permissions = {
      microphone: options.setup && windows ? "denied" : "granted",
      systemAudio: options.setup && !windows ? "notDetermined" : windows ? "unknown" : "granted",
    };
    this.outputs = [
      { uid: "out-headphones", name: "WH-1000XM5", isHeadphones: true, isSystemDefault: true },
      { uid: "out-speakers", name: "Realtek Speakers", isHeadphones: false, isSystemDefault: false },
    ];
    const meetingApp = this.apps[0];
    this.devices = {
      microphone: this.permissions.microphone === "denied"
        ? { state: "error", name: null, detail: "microphone.permissionDenied" }
        : { state: "ok", name: "MacBook Microphone", detail: null },
      output: { state: "ok", name: "WH-1000XM5", detail: "output.headphones" },
      meetingAudio: { state: meetingApp.producingAudio ? "ok" : "unknown", name: meetingApp.name, detail: meetingApp.producingAudio ? "meetingAudio.receiving" : "meetingAudio.idle" },
      virtualMic: { state: "ok", name: meetingApp.name, detail: "virtualMic.inUse" },
    };
    this.driver = { installedVersion: "3.1.0", bundledVersion: options.update === "driver" ? "3.2.0" : "3.1.0", needsReinstall: options.update === "driver" };
    this.accessibility = { ...options.a11y };
  }

  /** Re-derives the output check from the chosen device (the system default when none is chosen). */
  followOutput(uid: string | null): void {
    const chosen = this.outputs.find((o) => o.uid === uid) ?? this.outputs.find((o) => o.isSystemDefault)!;
    this.devices.output = chosen.isHeadphones
      ? { state: "ok", name: chosen.name, detail: "output.headphones" }
      : { state: "warning", name: chosen.name, detail: "output.speakersEchoRisk" };
  }

  installVirtualMic(): boolean {
    this.devices.virtualMic = { state: "warning", name: this.apps[0].name, detail: "virtualMic.notSelected" };
    this.driver = { ...this.driver, installedVersion: this.driver.bundledVersion, needsReinstall: false };
    return true;
  }

  requestPermission(kind: T.PermissionKind): T.PermissionState {
    if (this.backend.options.windows) return this.permissions[kind];
    this.permissions = { ...this.permissions, [kind]: "granted" };
    return "granted";
  }

  setAccessibility(prefs: T.AccessibilityPrefs): void {
    this.accessibility = { ...prefs };
    this.backend.emit("app:accessibility", this.accessibility);
  }

  handlers() {
    return {
      list_meeting_apps: () => this.apps,
      get_device_status: () => this.devices,
      list_output_devices: () => this.outputs,
      get_permissions: () => this.permissions,
      request_permission: (a) => this.requestPermission(arg(a, "kind")),
      open_system_settings: (a) => {
        this.backend.host.openSystemSettings(arg(a, "kind"));
        return null;
      },
      install_virtual_mic: () => this.installVirtualMic(),
      get_driver_status: () => this.driver,
      get_accessibility_prefs: () => this.accessibility,
    } satisfies Handlers;
  }
}
