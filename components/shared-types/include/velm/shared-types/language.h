// The 60 languages of translation, in their fixed order.
//
// Usage:
//   velm::Language l = velm::Language::zh;
//   velm::language_code(l);                 // "zh"
//   velm::has_speech_output(l);             // true
//   velm::write_language_field(obj, "targetLang", l);   // "targetLang":"zh"
//   auto read = velm::deserialize_language(value);      // exact code match
//
// The index of a value is fixed: other tables are laid out in this order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"

namespace velm::json {
class ObjectWriter;
}

namespace velm {

// Each value is named by its ISO 639 code.
enum class Language : std::uint8_t {
  zh, en, ja, ko, es, fr, de, pt, ru, yue,
  vi, th, id, ar, it, tr, hi, ms, nl, ur,
  nb, sv, da, he, fi, pl, is, cs, fil, fa,
  el, af, ast, be, bg, bn, bs, ca, ceb, et,
  gl, gu, hr, hu, jv, kk, kn, ky, lv, mk,
  ml, mr, pa, ro, sk, sl, sw, tg, az, uk,
};

inline constexpr std::size_t kLanguageCount = 60;

// The 60 codes by index.
inline constexpr std::array<std::string_view, kLanguageCount> kLanguageCodes = {
    "zh", "en", "ja", "ko", "es", "fr", "de", "pt", "ru",  "yue",
    "vi", "th", "id", "ar", "it", "tr", "hi", "ms", "nl",  "ur",
    "nb", "sv", "da", "he", "fi", "pl", "is", "cs", "fil", "fa",
    "el", "af", "ast", "be", "bg", "bn", "bs", "ca", "ceb", "et",
    "gl", "gu", "hr", "hu", "jv", "kk", "kn", "ky", "lv",  "mk",
    "ml", "mr", "pa", "ro", "sk", "sl", "sw", "tg", "az",  "uk",
};

// The code: two or three lower-case ASCII letters, a constant.
constexpr std::string_view language_code(Language language) {
  return kLanguageCodes[static_cast<std::size_t>(language)];
}

// Whether translated speech is produced in the language: true for indices
// 0-8 and 10-29, false for yue (9) and every index from 30 on.
constexpr bool has_speech_output(Language language) {
  auto index = static_cast<std::size_t>(language);
  return index < 30 && language != Language::yue;
}

// Appends the code as a JSON string (a bare value, no key).
void write_language(std::string& out, Language language);
// Appends the field `key` with the language's code.
void write_language_field(json::ObjectWriter& object, std::string_view key, Language language);

// Reads a code (exact, case included), or a single-key map {"zh":null}.
// Anything else fails; an unknown code lists the 60 codes in order.
json::ReadResult<Language> deserialize_language(const boost::json::value& v);

}  // namespace velm
