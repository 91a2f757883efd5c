import { useStore } from "zustand";
import type { HotkeyAction } from "../ipc";
import { alertStore, type AlertStoreState } from "./alerts";
import { sessionStore, type SessionStoreState } from "./session";
import { accountStore, settingsStore, updateStore } from "./simple";

type StateOf<S> = S extends { getState(): infer T } ? T : never;

/** Narrow selectors keep level updates from re-rendering more than the meters. */
export const useSession = <U>(select: (s: SessionStoreState) => U): U => useStore(sessionStore, select);
export const useAlerts = <U>(select: (s: AlertStoreState) => U): U => useStore(alertStore, select);
export const useSettings = <U>(select: (s: StateOf<typeof settingsStore>) => U): U => useStore(settingsStore, select);
/** Whether another program holds the action's global shortcut, so pressing it does nothing here. */
export const useShortcutTaken = (action: HotkeyAction): boolean => useStore(settingsStore, (s) => s.refusedHotkeys.includes(action));
export const useAccount = <U>(select: (s: StateOf<typeof accountStore>) => U): U => useStore(accountStore, select);
export const useUpdate = <U>(select: (s: StateOf<typeof updateStore>) => U): U => useStore(updateStore, select);
