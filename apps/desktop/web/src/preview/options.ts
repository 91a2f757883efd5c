import type { AccessibilityPrefs } from "../ipc/devices/types";
import type { Platform } from "../ipc/runtime";
import type { HotkeyAction } from "../ipc/settings/types";
import type { AlertKindName } from "../ipc/session/types";

export type WindowKind = "main" | "overlay" | "tray";

export interface PreviewOptions {
  window: WindowKind;
  session: "live" | "idle";
  scene: "mockup" | null;
  onboarding: boolean;
  lang: string | null;
  a11y: AccessibilityPrefs;
  meeting: "app" | "web" | "stream";
  account: "signedIn" | "signedOut" | "waiting" | "replaced" | "revoked" | "expired" | "loading";
  update: "none" | "available" | "ready" | "mandatory" | "failed" | "driver";
  summary: "ready" | "pending" | "skipped" | "failed" | "offline" | "uploading" | "otherAccount" | "notSynced";
  setup: boolean;
  alert: AlertKindName | null;
  clean: boolean;
  platform: Platform;
  /** Permissions as on Windows and Linux, where only the microphone is asked for. */
  windows: boolean;
  /** The actions whose shortcut another program holds (`?taken=pushToTalk,pause`). */
  taken: HotkeyAction[];
}

const pick = <T extends string>(value: string | null, allowed: readonly T[], fallback: T): T =>
  value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;

export const ALERT_KINDS: readonly AlertKindName[] = [
  "screenShareStarted", "virtualMicNotFed", "virtualMicNotSelected", "virtualMicFeedSelected",
  "driverNotInstalled", "permissionMissing", "speakingTooFast", "echoDetected", "providerFailed",
  "providerNotConfigured", "audioDeviceFailed", "meetingCaptureFailed", "meetingRecordFailed",
  "meetingHeld", "heldMeetingsSaved", "heldMeetingsLost",
];

const HOTKEY_ACTIONS: readonly HotkeyAction[] = ["toggleSession", "pushToTalk", "toggleOverlay", "pause", "toggleMic"];

export function windowKindOf(doc: Document): WindowKind {
  const kind = doc.documentElement.dataset.window;
  return kind === "overlay" || kind === "tray" ? kind : "main";
}

/** Reads the preview's steering parameters from the page address. */
export function readOptions(search: string, kind: WindowKind, platform: Platform): PreviewOptions {
  const q = new URLSearchParams(search);
  const a11y = new Set((q.get("a11y") ?? "").split(",").map((s) => s.trim()));
  return {
    window: kind,
    session: pick(q.get("session"), ["live", "idle"], kind === "main" ? "idle" : "live"),
    scene: q.get("scene") === "mockup" ? "mockup" : null,
    onboarding: q.get("onboarding") === "1",
    lang: q.get("lang"),
    a11y: {
      reduceTransparency: a11y.has("reduceTransparency"),
      increaseContrast: a11y.has("increaseContrast"),
      reduceMotion: a11y.has("reduceMotion"),
    },
    meeting: pick(q.get("meeting"), ["app", "web", "stream"], "app"),
    account: pick(q.get("account"), ["signedOut", "waiting", "replaced", "revoked", "expired", "loading"], "signedIn"),
    update: pick(q.get("update"), ["available", "ready", "mandatory", "failed", "driver"], "none"),
    summary: pick(q.get("summary"), ["pending", "skipped", "failed", "offline", "uploading", "otherAccount", "notSynced"], "ready"),
    setup: q.get("setup") === "1",
    alert: pick<AlertKindName | "">(q.get("alert"), ALERT_KINDS, "") || null,
    clean: q.has("clean"),
    platform,
    windows: platform !== "macos",
    taken: HOTKEY_ACTIONS.filter((action) => (q.get("taken") ?? "").split(",").includes(action)),
  };
}
