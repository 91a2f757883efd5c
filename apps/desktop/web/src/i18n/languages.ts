import type { ChannelState, LanguagePair } from "../ipc";
import { numberLocale, translate } from "./catalog";

/** The 60 translation languages in the program's fixed order, each with its own name for itself. */
export const languageEndonyms: Readonly<Record<string, string>> = {
  zh: "中文", en: "English", ja: "日本語", ko: "한국어", es: "Español", fr: "Français", de: "Deutsch",
  pt: "Português", ru: "Русский", yue: "粵語", vi: "Tiếng Việt", th: "ไทย", id: "Bahasa Indonesia",
  ar: "العربية", it: "Italiano", tr: "Türkçe", hi: "हिन्दी", ms: "Bahasa Melayu", nl: "Nederlands",
  ur: "اردو", nb: "Norsk bokmål", sv: "Svenska", da: "Dansk", he: "עברית", fi: "Suomi", pl: "Polski",
  is: "Íslenska", cs: "Čeština", fil: "Filipino", fa: "فارسی", el: "Ελληνικά", af: "Afrikaans",
  ast: "Asturianu", be: "Беларуская", bg: "Български", bn: "বাংলা", bs: "Bosanski", ca: "Català",
  ceb: "Cebuano", et: "Eesti", gl: "Galego", gu: "ગુજરાતી", hr: "Hrvatski", hu: "Magyar", jv: "Basa Jawa",
  kk: "Қазақ тілі", kn: "ಕನ್ನಡ", ky: "Кыргызча", lv: "Latviešu", mk: "Македонски", ml: "മലയാളം",
  mr: "मराठी", pa: "ਪੰਜਾਬੀ", ro: "Română", sk: "Slovenčina", sl: "Slovenščina", sw: "Kiswahili",
  tg: "Тоҷикӣ", az: "Azərbaycan dili", uk: "Українська",
};
export const LANGUAGE_CODES: readonly string[] = Object.keys(languageEndonyms);

export const COMMON_LANGUAGES = ["zh", "en", "ja", "ko", "es", "fr", "de", "pt", "ru"] as const;

/** Languages that get translated speech; all others get subtitles only. */
export const SPEECH_LANGUAGES: ReadonlySet<string> = new Set([
  "zh", "en", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja", "tr", "hi", "ms",
  "nl", "ur", "nb", "sv", "da", "he", "fi", "pl", "is", "cs", "fil", "fa",
]);

export const languageName = (code: string): string => languageEndonyms[code] ?? code;
export const languageLongName = (code: string): string =>
  code === "zh" ? translate("languages.long.zh") : languageName(code);
export const formatLanguagePair = (mine: string, theirs: string): string =>
  translate("session.languagePair", { from: languageName(mine), to: languageName(theirs) });
export const formatLanguageDirection = (from: string, to: string): string =>
  translate("session.languageDirection", { from: languageName(from), to: languageName(to) });
export const hasSpeech = (code: string): boolean => SPEECH_LANGUAGES.has(code);

/** Listen needs speech in the user's language; Speak needs speech in theirs. */
export function applyLanguageRules(channels: ChannelState, pair: LanguagePair): ChannelState {
  return {
    ...channels,
    listen: channels.listen && hasSpeech(pair.mine),
    speakMode: hasSpeech(pair.theirs) ? channels.speakMode : "off",
  };
}

export function speechNotices(pair: LanguagePair | null | undefined): { listen: string | null; speak: string | null } {
  if (!pair) return { listen: null, speak: null };
  const notice = (code: string) =>
    hasSpeech(code) ? null : translate("home.chips.noSpeech", { language: languageName(code) });
  return { listen: notice(pair.mine), speak: notice(pair.theirs) };
}

const displayNames = new Map<string, Intl.DisplayNames | null>();
let warnedNoDisplayNames = false;

function displayNamesFor(locale: string): Intl.DisplayNames | null {
  if (!displayNames.has(locale)) {
    let service: Intl.DisplayNames | null = null;
    try {
      service = new Intl.DisplayNames([locale], { type: "language", fallback: "none" });
    } catch {
      if (!warnedNoDisplayNames) console.warn("[languages] no Intl.DisplayNames");
      warnedNoDisplayNames = true;
    }
    displayNames.set(locale, service);
  }
  return displayNames.get(locale) ?? null;
}

export function localizedLanguageName(code: string, locale: string = numberLocale()): string | null {
  const service = displayNamesFor(locale);
  if (!service) return null;
  try {
    return service.of(code) ?? null;
  } catch (error) {
    console.warn("[languages] display name", error);
    return null;
  }
}

export function foldForSearch(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase().trim();
}

export function secondaryLanguageName(code: string): string | null {
  const local = localizedLanguageName(code);
  if (!local || foldForSearch(local) === foldForSearch(languageName(code))) return null;
  return local;
}

export function searchLanguages(query: string, codes: readonly string[] = LANGUAGE_CODES): string[] {
  const q = foldForSearch(query);
  if (!q) return [...codes];
  return codes.filter((code) =>
    [languageName(code), localizedLanguageName(code), localizedLanguageName(code, "en"), code].some(
      (name) => name != null && foldForSearch(name).includes(q),
    ),
  );
}

export function sortLanguages(codes: readonly string[] = LANGUAGE_CODES): string[] {
  const collator = new Intl.Collator(numberLocale());
  const keyOf = (code: string) => localizedLanguageName(code) ?? languageName(code);
  return [...codes].sort((a, b) => collator.compare(keyOf(a), keyOf(b)));
}
