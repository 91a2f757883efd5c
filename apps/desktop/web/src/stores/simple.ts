import { createStore } from "zustand/vanilla";
import type { AccountState, DriverStatus, HotkeyAction, Settings, UpdateState } from "../ipc";

export const accountStore = createStore<{ state: AccountState | null }>(() => ({ state: null }));
let accountEvents = 0;
/** The program's account event: the newest state, newer than any reply still on its way. */
export const setAccount = (state: AccountState): void => {
  accountEvents += 1;
  accountStore.setState({ state });
};
/** How many account events have come, for a command to tell whether its reply is already old. */
export const accountEventCount = (): number => accountEvents;

/** The settings, and the actions whose global shortcut another program holds. */
export const settingsStore = createStore<{ settings: Settings | null; refusedHotkeys: HotkeyAction[] }>(() => ({
  settings: null,
  refusedHotkeys: [],
}));
export const setSettings = (settings: Settings): void => settingsStore.setState({ settings });
export const setRefusedHotkeys = (refusedHotkeys: HotkeyAction[]): void => settingsStore.setState({ refusedHotkeys });

export const updateStore = createStore<{ state: UpdateState | null; driver: DriverStatus | null }>(() => ({
  state: null,
  driver: null,
}));
export const setUpdate = (state: UpdateState): void => updateStore.setState({ state });
export const setDriver = (driver: DriverStatus): void => updateStore.setState({ driver });

export const isUpdateMandatory = (state: UpdateState | null | undefined): boolean =>
  state?.available?.mandatory === true;
