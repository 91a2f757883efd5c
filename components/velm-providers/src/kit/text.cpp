/*
 * Works on UTF-8 bytes directly, without a locale or a Unicode library. Two readings of UTF-8
 * exist side by side: a lenient one that only measures sequences, used for cutting, and a strict
 * one that decides which bytes utf8_lossy keeps and so what valid_utf8 accepts. Language tags are
 * trimmed and lower-cased before they are compared with the code table.
 */
#include "kit/text.h"

namespace velm::providers {

namespace {

bool is_ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the UTF-8 sequence starting at `i`; a malformed lead or a
// truncated sequence counts as one byte.
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

std::optional<Language> language_of_code(std::string_view code) {
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    if (kLanguageCodes[i] == code) return static_cast<Language>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii_white(std::string_view text) {
  while (!text.empty() && is_ascii_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white(text.back())) text.remove_suffix(1);
  return text;
}

// Moves by whole sequences, so the cut never splits one: "añb" with a limit of 2 stops at byte 3
// and gives "añ…". The ellipsis comes on top of the limit.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < max_chars) {
    pos += utf8_length_at(text, pos);
    ++count;
  }
  std::string out(text.substr(0, pos));
  if (pos < text.size()) out += "\u2026";
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // 0xc0 and 0xc1 could only start overlong forms of ASCII, and leads above 0xf4 would pass
    // U+10FFFF; these and stray continuation bytes get length 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 && b0 >= 0xc2 ? 2 : (b0 >> 4) == 0xe ? 3
                                  : (b0 >> 3) == 0x1e && b0 <= 0xf4 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    if (ok && len == 3) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      // Refuses overlong forms of code points below U+0800 and the surrogates U+D800 to U+DFFF.
      ok = !(b0 == 0xe0 && b1 < 0xa0) && !(b0 == 0xed && b1 >= 0xa0);
    }
    if (ok && len == 4) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      // Refuses overlong forms below U+10000 and values above U+10FFFF.
      ok = !(b0 == 0xf0 && b1 < 0x90) && !(b0 == 0xf4 && b1 >= 0x90);
    }
    if (!ok) {
      out += "\xef\xbf\xbd";
      // Skips one byte only, so that a good character right after a broken lead survives: e2 82 41
      // becomes two U+FFFD and "A".
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

// Each replaced byte turns into three, so the lengths agree only when nothing was replaced; a real
// U+FFFD in the input still passes.
bool valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

std::optional<Language> parse_language_tag(std::string_view tag) {
  const std::string lower = ascii_lower(trim_ascii_white(tag));
  // The whole tag goes first, so a code that itself holds a separator is not shortened; "en-US" is
  // tried as "en-us", then as "en".
  if (auto whole = language_of_code(lower)) return whole;
  const std::size_t cut = lower.find_first_of("-_");
  if (cut == std::string::npos) return std::nullopt;
  return language_of_code(std::string_view(lower).substr(0, cut));
}

}  // namespace velm::providers
