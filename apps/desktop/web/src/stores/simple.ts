import { createStore } from "zustand/vanilla";
import type { AccountState, DriverStatus, Settings, UpdateState } from "../ipc";

export const accountStore = createStore<{ state: AccountState | null }>(() => ({ state: null }));
export const setAccount = (state: AccountState): void => accountStore.setState({ state });

export const settingsStore = createStore<{ settings: Settings | null }>(() => ({ settings: null }));
export const setSettings = (settings: Settings): void => settingsStore.setState({ settings });

export const updateStore = createStore<{ state: UpdateState | null; driver: DriverStatus | null }>(() => ({
  state: null,
  driver: null,
}));
export const setUpdate = (state: UpdateState): void => updateStore.setState({ state });
export const setDriver = (driver: DriverStatus): void => updateStore.setState({ driver });

export const isUpdateMandatory = (state: UpdateState | null | undefined): boolean =>
  state?.available?.mandatory === true;
