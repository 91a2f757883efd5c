import { usesWindowsKeys } from "../i18n/platform";
import * as ipc from "../ipc";
import type { PermissionKind, PermissionState } from "../ipc";

/**
 * Asks for a permission, sending the user to the system's settings where asking
 * cannot help. On Windows and Linux only the microphone is asked for.
 */
export async function requestPermissionFlow(kind: PermissionKind, known?: PermissionState): Promise<PermissionState | null> {
  const windowsRules = usesWindowsKeys();
  if (windowsRules && kind === "systemAudio") return null;
  if (known === "denied") {
    await ipc.openSystemSettings(kind);
    return known;
  }
  const state = await ipc.requestPermission(kind);
  if (state === "unknown" || state === "notDetermined" || (windowsRules && state === "denied")) {
    await ipc.openSystemSettings(kind);
  }
  return state;
}
