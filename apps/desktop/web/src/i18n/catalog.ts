import de from "./locales/de.json";
import en from "./locales/en.json";
import es from "./locales/es.json";
import fr from "./locales/fr.json";
import id from "./locales/id.json";
import it from "./locales/it.json";
import ja from "./locales/ja.json";
import ko from "./locales/ko.json";
import ptBR from "./locales/pt-BR.json";
import vi from "./locales/vi.json";
import zhCN from "./locales/zh-CN.json";
import zhTW from "./locales/zh-TW.json";
import { detectPlatform } from "./platform";
import { productInfo } from "./product";

export const UI_LANGUAGES = ["zh-CN", "zh-TW", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "it", "id", "vi"] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];
export const DEFAULT_UI_LANGUAGE: UiLanguage = "zh-CN";

export type CatalogValue = string | string[] | Catalog;
export interface Catalog {
  [key: string]: CatalogValue;
}

export const catalogues: Record<UiLanguage, Catalog> = {
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  en,
  ja,
  ko,
  de,
  fr,
  es,
  "pt-BR": ptBR,
  it,
  id,
  vi,
};

/** The languages searched after the current one. */
export function fallbackChain(code: UiLanguage): UiLanguage[] {
  if (code === "zh-CN") return ["en"];
  if (code === "zh-TW") return ["zh-CN", "en"];
  return ["en", "zh-CN"];
}

const SHORT_CODES = new Set(["en", "ja", "ko", "de", "fr", "es", "it", "id", "vi"]);

export function normalizeUiLanguage(tag: string | null | undefined): UiLanguage {
  const t = (tag ?? "").toLowerCase().replace("_", "-");
  if (t === "") return "zh-CN";
  if (t === "zh-tw" || t === "zh-hk" || t === "zh-mo" || t.startsWith("zh-hant")) return "zh-TW";
  if (t.startsWith("zh")) return "zh-CN";
  if (t.startsWith("pt")) return "pt-BR";
  const base = t.split("-")[0];
  return SHORT_CODES.has(base) ? (base as UiLanguage) : "en";
}

let current: UiLanguage = DEFAULT_UI_LANGUAGE;

export function setUiLanguage(code: UiLanguage): void {
  current = code;
  if (typeof document !== "undefined") document.documentElement.lang = code;
}
export const currentUiLanguage = (): UiLanguage => current;
export const numberLocale = (code: UiLanguage = current): string => (code === "es" ? "es-419" : code);

/** Key suffixes tried in turn: the platform's own variant first, then the plain key. */
function variantSuffixes(): string[] {
  switch (detectPlatform()) {
    case "windows":
      return ["Windows", ""];
    case "linux":
      return ["Linux", "Windows", ""];
    default:
      return [""];
  }
}

function walk(catalog: Catalog, key: string): CatalogValue | undefined {
  let node: CatalogValue | undefined = catalog;
  for (const step of key.split(".")) {
    if (typeof node !== "object" || node === null || Array.isArray(node)) return undefined;
    node = (node as Catalog)[step];
    if (node === undefined) return undefined;
  }
  return node;
}

/** Looks a key up in the given languages in turn, with the given variant suffixes first. */
export function findText(
  key: string,
  languages: readonly UiLanguage[],
  suffixes: readonly string[] = [""],
  source: Record<string, Catalog> = catalogues,
): CatalogValue | undefined {
  for (const suffix of suffixes) {
    for (const lang of languages) {
      const catalog = source[lang];
      if (!catalog) continue;
      const value = walk(catalog, key + suffix);
      if (value !== undefined) return value;
    }
  }
  return undefined;
}

export function lookupText(key: string): CatalogValue | undefined {
  return findText(key, [current, ...fallbackChain(current)], variantSuffixes());
}

export type TextArgs = Record<string, string | number | null | undefined>;

const PLACEHOLDER = /\{(\w+)\}/g;

export function fillPlaceholders(text: string, args: TextArgs = {}): string {
  const values: TextArgs = { product: productInfo.displayName, mic: productInfo.virtualMicName, ...args };
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    const value = values[name];
    return value === undefined || value === null ? whole : String(value);
  });
}

export function translate(key: string, args?: TextArgs): string {
  const value = lookupText(key);
  return fillPlaceholders(typeof value === "string" ? value : key, args);
}

export function translateWithFallback(key: string, secondKey: string, args?: TextArgs): string {
  const first = lookupText(key);
  if (typeof first === "string") return fillPlaceholders(first, args);
  const second = lookupText(secondKey);
  return fillPlaceholders(typeof second === "string" ? second : key, args);
}

const pluralRules = new Map<string, Intl.PluralRules>();

/**
 * The text of a key that counts something: its singular form (the key followed by "One") where the
 * UI language puts the count in its "one" category (1 in English, 0 and 1 in French; never in
 * Chinese), else the key's own text.
 */
export function translateCount(key: string, count: number, args?: TextArgs): string {
  const locale = numberLocale();
  let rules = pluralRules.get(locale);
  if (!rules) pluralRules.set(locale, (rules = new Intl.PluralRules(locale)));
  return rules.select(count) === "one" ? translateWithFallback(`${key}One`, key, args) : translate(key, args);
}

export const hasText = (key: string): boolean => typeof lookupText(key) === "string";

export function textList(key: string, args?: TextArgs): string[] {
  const value = lookupText(key);
  return Array.isArray(value) ? value.map((entry) => fillPlaceholders(entry, args)) : [];
}

export const formatNumber = (n: number): string => n.toLocaleString(numberLocale());
