// The settings record, shortcuts and translation-service credentials.
import type { ChannelState, LanguagePair, ProviderKind } from "../session/types";

export type OverlayPolicy = "auto" | "manual" | "never";

export type Region = "auto" | "global" | "china";

export interface Hotkeys {
  toggleSession: string;
  pushToTalk: string;
  toggleOverlay: string;
  pause: string;
  toggleMic: string;
}

export type HotkeyAction = keyof Hotkeys;

export interface OverlaySettings {
  fontScale: number;
  autoHideControlsMs: number;
  hideWhileScreenSharing: boolean | null;
}

export interface Settings {
  languages: LanguagePair;
  defaultChannels: ChannelState;
  overlayPolicy: OverlayPolicy;
  overlay: OverlaySettings;
  hotkeys: Hotkeys;
  region: Region;
  saveTranscripts: boolean;
  voiceCloneEnabled: boolean;
  voiceCloneConsentUnixMs: number | null;
  listenOriginalVoice: boolean;
  listenOutputDevice: string | null;
  polishEnabled: boolean;
  uiLanguage: string;
  onboardingDone: boolean;
}

export interface ProviderStatus {
  id: ProviderKind;
  configured: boolean;
  credentialSource: "env" | "keychain" | "account" | null;
}

export interface ProviderCredentialInput {
  id: "openai" | "gemini";
  field: string;
  value: string;
}

export interface HotkeyUpdate {
  action: HotkeyAction;
  shortcut: string | null;
}
