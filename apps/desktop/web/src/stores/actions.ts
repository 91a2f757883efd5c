import * as ipc from "../ipc";
import type { AccountState, Alert, AlertActionId, Settings } from "../ipc";
import { clearAlert } from "./alerts";
import { reportError } from "./errors";
import { accountEventCount, accountStore, setDriver, settingsStore } from "./simple";

/** Runs an alert's action; on success the alert goes at once, without waiting for the program's event. */
export async function actOnAlert(alert: Alert, action: AlertActionId): Promise<void> {
  try {
    await ipc.runAlertAction({ alertId: alert.id, action });
    clearAlert(alert.id);
  } catch (error) {
    reportError(error);
  }
}

/**
 * An account command's reply is the state as the command left it; an event that came while it
 * was on its way is newer (a sign-in that finds the account service unreachable says so before
 * its own reply arrives), so the reply then gives way to it.
 */
export async function runAccountCommand(command: () => Promise<AccountState>): Promise<void> {
  const events = accountEventCount();
  try {
    const state = await command();
    if (accountEventCount() === events) accountStore.setState({ state });
  } catch (error) {
    reportError(error);
  }
}

/**
 * The optimistic settings edit: the new record shows at once, the program's saved
 * record replaces it, and a failed save puts the previous record back.
 */
export async function editSettings(mutate: (current: Settings) => Settings): Promise<boolean> {
  const before = settingsStore.getState().settings;
  if (!before) return false;
  const next = mutate(before);
  settingsStore.setState({ settings: next });
  try {
    settingsStore.setState({ settings: await ipc.updateSettings(next) });
    return true;
  } catch (error) {
    settingsStore.setState({ settings: before });
    reportError(error);
    return false;
  }
}

export async function reloadDriverStatus(): Promise<void> {
  try {
    setDriver(await ipc.getDriverStatus());
  } catch (error) {
    reportError(error);
  }
}
