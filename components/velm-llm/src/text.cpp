/*
 * Steps through bytes one UTF-8 sequence at a time without assuming that they are well formed.
 * valid_length checks a sequence against the ranges from lead_of, and decode relies on that check
 * having passed. Malformed input is not a failure: trimming stops at it, and the lossy prefix puts
 * a replacement character in its place.
 */
#include "text.h"

#include <cstdint>
#include <optional>

namespace velm::llm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The valid range of the byte after a lead byte (the later ones are plain
// continuation bytes); the sequence length, 0 for a byte that leads nothing.
struct Lead {
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
};

// The narrowed second bytes shut out overlong forms (E0, F0), surrogates (ED) and values above
// U+10FFFF (F4). ED must be tested before the E1 to EF range, which contains it.
Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// The length of the valid sequence at `pos` (0: none), or, through
// `consumed`, how many bytes form the maximal invalid subpart there.
std::size_t valid_length(std::string_view s, std::size_t pos, std::size_t& consumed) {
  auto b = static_cast<unsigned char>(s[pos]);
  Lead lead = lead_of(b);
  // At least one, so that a caller skipping `consumed` bytes moves forward even from a bad lead
  // byte.
  consumed = 1;
  if (lead.length == 0) return 0;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (pos + i >= s.size()) return 0;
    auto c = static_cast<unsigned char>(s[pos + i]);
    bool ok = i == 1 ? (c >= lead.second_low && c <= lead.second_high) : is_continuation(c);
    if (!ok) return 0;
    // For E2 82 followed by "c", the second byte passes and sets this to 2; "c" then fails, so
    // both bytes count as one invalid part.
    consumed = i + 1;
  }
  return lead.length;
}

char32_t decode(std::string_view s, std::size_t pos, std::size_t length) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (length == 1) return b;
  // Keeps the payload bits of the lead byte: five for length 2, four for 3, three for 4. C3 A9
  // gives 03, then (03 << 6) | 29 = E9.
  char32_t c = b & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t consumed = 0;
  while (!text.empty()) {
    std::size_t length = valid_length(text, 0, consumed);
    if (length == 0 || !is_white_space(decode(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Walks back over at most three continuation bytes to find the lead. The sequence found there
    // must end exactly at the end of the text, or trimming stops.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t length = valid_length(text, start, consumed);
    if (length != text.size() - start || !is_white_space(decode(text, start, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars) {
  std::string out;
  std::size_t pos = 0;
  // A replacement counts as one character, like a valid sequence, however many bytes it stands
  // for.
  for (std::size_t chars = 0; chars < max_chars && pos < bytes.size(); ++chars) {
    std::size_t consumed = 0;
    std::size_t length = valid_length(bytes, pos, consumed);
    if (length == 0) {
      out.append(kReplacement);
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace velm::llm
