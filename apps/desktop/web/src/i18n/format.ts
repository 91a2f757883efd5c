import { numberLocale, translate } from "./catalog";
import { isLinuxPlatform, usesWindowsKeys } from "./platform";

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const tail = `${pad2(m)}:${pad2(s % 60)}`;
  return h > 0 ? `${h}:${tail}` : tail;
}

export const formatSeconds = (ms: number): string => `${(ms / 1000).toFixed(1)} s`;
export const formatMinutes = (ms: number): string =>
  translate("common.minutes", { n: Math.max(1, Math.round(ms / 60000)) });

/** Duration figure: hours and minutes from an hour on, else minutes and seconds (two-digit second part). */
export function durationParts(durationMs: number): [number, "h" | "min", string, "min" | "s"] {
  const t = Math.max(0, Math.round(durationMs / 1000));
  const pad = (n: number) => String(n).padStart(2, "0");
  if (t >= 3600) return [Math.floor(t / 3600), "h", pad(Math.floor((t % 3600) / 60)), "min"];
  return [Math.floor(t / 60), "min", pad(t % 60), "s"];
}

const DURATION_UNITS = { h: "ended.unitHours", min: "ended.unitMinutes", s: "ended.unitSeconds" } as const;
export const durationUnit = (unit: keyof typeof DURATION_UNITS): string => translate(DURATION_UNITS[unit]);

/** A meeting's duration as its ended page shows it ("0 min 05 s"), for every page that names it in full. */
export function formatDuration(ms: number): string {
  const [big, bigUnit, small, smallUnit] = durationParts(ms);
  return `${big} ${durationUnit(bigUnit)} ${small} ${durationUnit(smallUnit)}`;
}

const midnight = (t: number) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};
/** Whole days between the local midnights; rounding absorbs daylight-saving hours. */
export const daysAgo = (time: number, now: number = Date.now()): number =>
  Math.round((midnight(now) - midnight(time)) / 86_400_000);

export function formatTime(time: number): string {
  const d = new Date(time);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function formatMonthDay(time: number): string {
  const d = new Date(time);
  const monthName = d.toLocaleString(numberLocale(), { month: "short" });
  return translate("common.monthDay", { month: d.getMonth() + 1, day: d.getDate(), monthName });
}

export function formatRelativeDay(time: number, options: { now?: number; withTime?: boolean } = {}): string {
  const days = daysAgo(time, options.now ?? Date.now());
  if (days === 0) return `${translate("common.today")} ${formatTime(time)}`;
  if (days === 1) return `${translate("common.yesterday")} ${formatTime(time)}`;
  return options.withTime ? `${formatMonthDay(time)} ${formatTime(time)}` : formatMonthDay(time);
}

export function formatShortDate(time: number, now: number = Date.now()): string {
  if (daysAgo(time, now) <= 1) return formatRelativeDay(time, { now });
  const d = new Date(time);
  return translate("common.shortDate", { month: d.getMonth() + 1, day: d.getDate(), time: formatTime(time) });
}

type Modifier = "win" | "ctrl" | "alt" | "shift";
const MODIFIERS: Record<string, Modifier> = {
  super: "win", cmd: "win", command: "win", meta: "win",
  ctrl: "ctrl", control: "ctrl", alt: "alt", option: "alt", shift: "shift",
};
const WINDOWS_FORM: [Modifier, string][] = [["win", "Win"], ["ctrl", "Ctrl"], ["alt", "Alt"], ["shift", "Shift"]];
/** Linux desktops call the Windows key Super, as their own shortcut settings do. */
const LINUX_FORM: [Modifier, string][] = [["win", "Super"], ...WINDOWS_FORM.slice(1)];
const MAC_SYMBOLS: Record<Modifier, string> = { alt: "⌥", win: "⌘", shift: "⇧", ctrl: "⌃" };

/** The display form of a stored accelerator ("Alt+Super+T"): key names on Windows and Linux, symbols on macOS. */
export function formatShortcut(accelerator: string): string {
  const parts = accelerator.split("+").map((p) => p.trim()).filter(Boolean);
  const keyText = (part: string) => (part.length === 1 ? part.toUpperCase() : part);
  if (usesWindowsKeys()) {
    const present = new Set(parts.map((p) => MODIFIERS[p.toLowerCase()]).filter(Boolean));
    const keys = parts.filter((p) => !MODIFIERS[p.toLowerCase()]).map(keyText);
    const form = isLinuxPlatform() ? LINUX_FORM : WINDOWS_FORM;
    return [...form.filter(([m]) => present.has(m)).map(([, label]) => label), ...keys].join("+");
  }
  let glyphs = "";
  const named: string[] = [];
  for (const part of parts) {
    const modifier = MODIFIERS[part.toLowerCase()];
    if (modifier) glyphs += MAC_SYMBOLS[modifier];
    else if (part.length === 1) glyphs += part.toUpperCase();
    else named.push(part);
  }
  return [glyphs, ...named].filter(Boolean).join(" ");
}
