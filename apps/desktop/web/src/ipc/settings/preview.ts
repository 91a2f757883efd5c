// The preview's settings: the program's defaults, kept for the tab so a reload shows
// what was saved, the shortcut rules and the translation services' credentials.
import { arg, copy, fail, type Handlers, type PreviewBackend } from "../../preview/backend";
import type { ProviderKind } from "../session/types";
import type * as T from "./types";

const SETTINGS_KEY = "velm.preview.settings";

function readPreviewSettings(): T.Settings | null {
  try {
    const stored = typeof sessionStorage === "undefined" ? null : sessionStorage.getItem(SETTINGS_KEY);
    return stored ? (JSON.parse(stored) as T.Settings) : null;
  } catch {
    return null;
  }
}

function writePreviewSettings(settings: T.Settings): void {
  try {
    if (typeof sessionStorage !== "undefined") sessionStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    console.warn("[mock] cannot keep the settings for a reload");
  }
}

export function defaultSettings(now: number): T.Settings {
  return {
    languages: { mine: "zh", theirs: "en" },
    defaultChannels: { subtitles: true, listen: true, speakMode: "pushToTalk", pushToTalkPressed: false, originalVolumePercent: 20, micMuted: false },
    overlayPolicy: "auto",
    overlay: { fontScale: 1, autoHideControlsMs: 2000, hideWhileScreenSharing: null },
    hotkeys: { toggleSession: "Alt+Super+T", pushToTalk: "Alt+Space", toggleOverlay: "Alt+Super+S", pause: "Alt+Super+P", toggleMic: "Ctrl+Alt+M" },
    region: "auto",
    saveTranscripts: true,
    voiceCloneEnabled: true,
    voiceCloneConsentUnixMs: now - 30 * 86_400_000,
    listenOriginalVoice: true,
    listenOutputDevice: null,
    polishEnabled: true,
    uiLanguage: "zh-CN",
    onboardingDone: true,
  };
}

export class SettingsPreview {
  current: T.Settings;
  providers: T.ProviderStatus[];
  /** What another program holds, as the program reports it. */
  refused: T.HotkeyAction[];
  /** What the other families derive from a saved record, run in the order added before the change is sent. */
  private savedHooks: ((settings: T.Settings) => void)[] = [];

  constructor(private readonly backend: PreviewBackend, now: number) {
    const { options } = backend;
    const fresh = defaultSettings(now);
    if (options.onboarding) fresh.onboardingDone = false;
    if (options.lang) fresh.uiLanguage = options.lang;
    this.current = readPreviewSettings() ?? fresh;
    this.refused = [...options.taken];
    const signedIn = options.account === "signedIn";
    this.providers = (["openai", "gemini", "qwen", "seed", "mock"] as ProviderKind[]).map((id) => ({
      id, configured: id !== "mock" && signedIn, credentialSource: id !== "mock" && signedIn ? "account" : null,
    }));
  }

  onSaved(hook: (settings: T.Settings) => void): void {
    this.savedHooks.push(hook);
  }

  get anyProviderConfigured(): boolean {
    return this.providers.some((p) => p.configured);
  }

  /** After sign-in every real service is configured through the account. */
  configureFromAccount(): void {
    this.providers = this.providers.map((p) => (p.id === "mock" ? p : { ...p, configured: true, credentialSource: "account" }));
  }

  save(settings: T.Settings): T.Settings {
    this.current = copy(settings);
    writePreviewSettings(this.current);
    for (const hook of this.savedHooks) hook(this.current);
    this.backend.emit("settings:changed", this.current);
    return this.current;
  }

  /** The session's language pair, which the program keeps in the settings too. */
  setLanguages(pair: T.Settings["languages"]): void {
    this.current = { ...this.current, languages: { ...pair } };
    this.backend.emit("settings:changed", this.current);
  }

  setHotkey(update: T.HotkeyUpdate): T.Settings {
    const shortcut = update.shortcut ?? defaultSettings(0).hotkeys[update.action];
    const parts = shortcut.split("+").map((p) => p.trim().toLowerCase()).filter(Boolean);
    const hasModifier = parts.some((p) => ["ctrl", "control", "alt", "option", "super", "cmd", "command", "meta"].includes(p));
    if (parts.length < 2 || !hasModifier) throw fail("hotkey.invalid", shortcut);
    const key = (text: string) => text.split("+").map((p) => p.trim().toLowerCase()).filter(Boolean).sort().join("+");
    const hotkeys = this.current.hotkeys;
    const clash = (Object.keys(hotkeys) as T.HotkeyAction[]).some(
      (action) => action !== update.action && key(hotkeys[action]) === key(shortcut),
    );
    if (clash) throw fail("hotkey.duplicate", shortcut);
    if (key(shortcut) === "space+super") throw fail("hotkey.taken", "the system uses this shortcut");
    if (this.refused.includes(update.action)) {
      this.refused = this.refused.filter((action) => action !== update.action);
      this.backend.emit("hotkeys:refused", this.refused);
    }
    return this.save({ ...this.current, hotkeys: { ...hotkeys, [update.action]: shortcut } });
  }

  saveCredential(input: T.ProviderCredentialInput): null {
    if (!input.value.trim()) throw fail("invalid_argument", "the value is empty");
    if (input.field === "apiKey" || input.field === "accessToken") {
      this.providers = this.providers.map((p) => (p.id === input.id ? { ...p, configured: true, credentialSource: "keychain" } : p));
    }
    return null;
  }

  handlers() {
    return {
      get_settings: () => this.current,
      update_settings: (a) => this.save(arg(a, "settings")),
      get_provider_status: () => this.providers,
      save_provider_credential: (a) => this.saveCredential(arg(a, "request")),
      set_hotkey: (a) => this.setHotkey(arg(a, "request")),
      suspend_hotkeys: () => null,
      get_refused_hotkeys: () => this.refused,
    } satisfies Handlers;
  }
}
