import { afterEach, describe, expect, it } from "vitest";
import { catalogues, fallbackChain, findText, normalizeUiLanguage, setUiLanguage, translate, translateCount, UI_LANGUAGES, type Catalog, type UiLanguage } from "./catalog";
import { formatClock, formatMinutes, formatShortcut } from "./format";
import { applyLanguageRules, searchLanguages } from "./languages";
import { overridePlatform } from "./platform";

afterEach(() => {
  overridePlatform(null);
  setUiLanguage("zh-CN");
});

function shape(node: Catalog, prefix = "", out = new Map<string, string>()): Map<string, string> {
  for (const [key, value] of Object.entries(node)) {
    const path = prefix + key;
    if (typeof value === "string") out.set(path, [...value.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(","));
    else if (Array.isArray(value)) out.set(path, `list:${value.length > 0}`);
    else shape(value, `${path}.`, out);
  }
  return out;
}

it("gives all twelve catalogues the same keys and placeholders as the English one", () => {
  const english = shape(catalogues.en);
  expect(english.size).toBeGreaterThan(800);
  for (const lang of UI_LANGUAGES) {
    const other = shape(catalogues[lang]);
    expect([...other.keys()].sort(), lang).toEqual([...english.keys()].sort());
    for (const [key, placeholders] of english) expect(`${lang} ${key}: ${other.get(key)}`).toBe(`${lang} ${key}: ${placeholders}`);
  }
});

describe("lookup", () => {
  const source = { "zh-CN": { a: { only: "简体" } }, en: { b: "English only" }, "zh-TW": {}, ja: {} } as unknown as Record<string, Catalog>;
  it.each([
    ["zh-TW", "a.only", "简体"],
    ["ja", "b", "English only"],
    ["ja", "a.only", "简体"],
    ["ja", "a.only.deeper", undefined],
  ] as const)("%s finds %s along its chain", (lang, key, expected) => {
    expect(findText(key, [lang, ...fallbackChain(lang)], [""], source)).toBe(expected);
  });

  it("prefers the platform's variant and fills the product's name", () => {
    overridePlatform("windows");
    setUiLanguage("en");
    expect(translate("errors.audio.permission_denied")).toContain("(Velmora is a desktop app");
    overridePlatform("linux");
    expect(translate("errors.audio.system_audio_silent")).toBe("No meeting audio. Check that the meeting app isn’t muted.");
    expect(translate("tray.quit")).toBe("Quit Velmora");
    expect(translate("common.showMore")).toBe("Show {n} more");
    expect(translate("no.such.key")).toBe("no.such.key");
  });
});

it.each<[UiLanguage, string, number, string]>([
  ["en", "live.speakers", 1, "1 speaker"],
  ["en", "live.speakers", 2, "2 speakers"],
  ["en", "glossary.imported", 1, "Imported 1 term"],
  ["en", "glossary.imported", 0, "Imported 0 terms"],
  ["de", "glossary.imported", 1, "1 Begriff importiert"],
  ["fr", "meetings.speakers", 0, "0 intervenant"],
  ["fr", "meetings.speakers", 3, "3 intervenants"],
  ["zh-CN", "live.speakers", 1, "1 位发言人"],
  ["ja", "glossary.imported", 1, "1 件の用語を読み込みました"],
])("in %s, %s for %d reads %j", (lang, key, n, text) => {
  setUiLanguage(lang);
  expect(translateCount(key, n, { n, count: n })).toBe(text);
});

it.each([
  ["", "zh-CN"], ["EN_us", "en"], ["zh-Hant-HK", "zh-TW"], ["zh_HK", "zh-TW"], ["zh-Hans-CN", "zh-CN"],
  ["pt-PT", "pt-BR"], ["de-AT", "de"], ["ru", "en"],
])("normalizes the UI language %j to %s", (tag, code) => expect(normalizeUiLanguage(tag)).toBe(code));

it("formats clocks, minutes and shortcuts", () => {
  setUiLanguage("en");
  expect([formatClock(3_725_000), formatClock(65_000), formatClock(-5)]).toEqual(["1:02:05", "01:05", "00:00"]);
  expect(formatMinutes(10_000)).toBe("1 min");
  overridePlatform("linux");
  expect([formatShortcut("Alt+Super+T"), formatShortcut("ctrl+alt+m")]).toEqual(["Super+Alt+T", "Ctrl+Alt+M"]);
  overridePlatform("windows");
  expect(formatShortcut("Alt+Super+T")).toBe("Win+Alt+T");
  overridePlatform("macos");
  expect([formatShortcut("Alt+Super+T"), formatShortcut("Alt+Space")]).toEqual(["⌥⌘T", "⌥ Space"]);
});

it("applies the speech rules of a language pair and searches without accents", () => {
  const channels = { subtitles: true, listen: true, speakMode: "continuous", pushToTalkPressed: false, originalVolumePercent: 20, micMuted: false } as const;
  expect(applyLanguageRules(channels, { mine: "zh", theirs: "yue" }).speakMode).toBe("off");
  expect(applyLanguageRules(channels, { mine: "yue", theirs: "en" }).listen).toBe(false);
  expect(searchLanguages("espa")).toContain("es");
});
