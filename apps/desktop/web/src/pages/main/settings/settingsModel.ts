import type { HotkeyAction, Hotkeys } from "../../../ipc";

export const SETTINGS_GROUPS = [
  { group: "account", items: ["account"] },
  { group: "translate", items: ["general", "listen", "speak", "subtitles"] },
  { group: "data", items: ["records", "glossary"] },
  { group: "system", items: ["devices", "hotkeys", "about"] },
] as const;

export type SettingsSection = "account" | "general" | "listen" | "speak" | "subtitles" | "records" | "devices" | "hotkeys" | "about";
const SECTION_IDS: readonly string[] = ["account", "general", "listen", "speak", "subtitles", "records", "devices", "hotkeys", "about"];

export const SECTION_ALIASES: Readonly<Record<string, SettingsSection>> = {
  language: "general", channels: "listen", voice: "speak", overlay: "subtitles", privacy: "records",
  permissions: "devices", ai: "account", update: "about",
};

/** The section a route parameter opens; "glossary" is its own page. Unknown or missing → General. */
export function resolveSettingsSection(param: string | undefined): SettingsSection | "glossary" {
  if (param === "glossary") return "glossary";
  if (param !== undefined && SECTION_IDS.includes(param)) return param as SettingsSection;
  if (param !== undefined && Object.hasOwn(SECTION_ALIASES, param)) return SECTION_ALIASES[param];
  return "general";
}

export const DEFAULT_SHORTCUTS: Readonly<Hotkeys> = {
  toggleSession: "Alt+Super+T", pushToTalk: "Alt+Space", toggleOverlay: "Alt+Super+S", pause: "Alt+Super+P", toggleMic: "Ctrl+Alt+M",
};

export const HOTKEY_ORDER: readonly HotkeyAction[] = ["toggleSession", "toggleMic", "pushToTalk", "toggleOverlay", "pause"];

const NAMED_CODES: Readonly<Record<string, string>> = {
  Comma: ",", Period: ".", Slash: "/", Semicolon: ";", Quote: "'", BracketLeft: "[", BracketRight: "]", Backslash: "\\",
  Minus: "-", Equal: "=", Backquote: "`", Space: "Space", Enter: "Enter", Tab: "Tab", Backspace: "Backspace", Delete: "Delete",
  Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown", ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right",
};
const NOT_KEYS = new Set([
  "AltLeft", "AltRight", "MetaLeft", "MetaRight", "OSLeft", "OSRight", "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "CapsLock", "Fn", "",
]);

/** The shortcut name of a physical key; null for a key that is no key of a shortcut (modifiers, Caps Lock, Fn), undefined when unsupported. */
export function keyName(code: string): string | null | undefined {
  if (NOT_KEYS.has(code)) return null;
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (/^F([1-9]|1[0-9]|20)$/.test(code)) return code;
  return NAMED_CODES[code];
}

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The modifiers held, in the stored order. */
export const heldModifiers = (e: Omit<KeyPress, "code">): string[] =>
  [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.shiftKey && "Shift", e.metaKey && "Super"].filter((m): m is string => Boolean(m));

export type KeyOutcome =
  | { kind: "cancel" }
  | { kind: "partial"; modifiers: string[] }
  | { kind: "unsupported" }
  | { kind: "needsModifier" }
  | { kind: "done"; shortcut: string };

export function classifyShortcutKey(e: KeyPress): KeyOutcome {
  const modifiers = heldModifiers(e);
  if (e.code === "Escape" && modifiers.length === 0) return { kind: "cancel" };
  const name = keyName(e.code);
  if (name === null) return { kind: "partial", modifiers };
  if (name === undefined) return { kind: "unsupported" };
  if (!e.ctrlKey && !e.altKey && !e.metaKey) return { kind: "needsModifier" };
  return { kind: "done", shortcut: [...modifiers, name].join("+") };
}

const MODIFIER_ALIASES: Readonly<Record<string, string>> = {
  CTRL: "CTRL", CONTROL: "CTRL", ALT: "ALT", OPTION: "ALT", SHIFT: "SHIFT", SUPER: "SUPER", CMD: "SUPER", COMMAND: "SUPER", META: "SUPER",
};

function shortcutParts(s: string): { modifiers: string; key: string } {
  const parts = s.split("+").map((p) => p.trim().toUpperCase());
  const key = parts.pop() ?? "";
  return { modifiers: parts.map((p) => MODIFIER_ALIASES[p] ?? p).sort().join("+"), key };
}

/** Whether two shortcut strings name the same combination, whatever the modifiers' order and spelling. */
export function sameShortcut(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  const [x, y] = [shortcutParts(a), shortcutParts(b)];
  return x.key === y.key && x.modifiers === y.modifiers;
}

/** The auto-hide option a stored delay is shown as. */
export function autoHideOption(ms: number): "0" | "2000" | "5000" {
  if (ms <= 0) return "0";
  return ms > 3500 ? "5000" : "2000";
}
