import { callCommand as call, subscription as on } from "../client";
import type * as T from "./types";

export const getSettings = () => call<T.Settings>("getSettings");
export const updateSettings = (settings: T.Settings) => call<T.Settings>("updateSettings", { settings });
export const getProviderStatus = () => call<T.ProviderStatus[]>("getProviderStatus");
export const saveProviderCredential = (request: T.ProviderCredentialInput) =>
  call<null>("saveProviderCredential", { request });
export const setHotkey = (request: T.HotkeyUpdate) => call<T.Settings>("setHotkey", { request });
export const suspendHotkeys = (suspended: boolean) => call<null>("suspendHotkeys", { suspended });
/** The actions whose shortcut another program holds, so pressing it does nothing. */
export const getRefusedHotkeys = () => call<T.HotkeyAction[]>("getRefusedHotkeys");

export const onSettingsChanged = on<T.Settings>("settingsChanged");
export const onHotkeysRefused = on<T.HotkeyAction[]>("hotkeysRefused");
