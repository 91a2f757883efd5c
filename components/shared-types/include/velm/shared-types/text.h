// Unicode text helpers shared by every module: trimming, reading a peer's
// bytes as text, cutting by characters, lower-casing and case folding.
//
// Text is UTF-8 throughout. A "character" is one Unicode scalar value.
// Functions that read bytes from outside (`utf8_lossy*`) accept anything;
// the others expect UTF-8 and treat an invalid sequence as an opaque
// non-space character that they keep as it is.
//
//   std::string_view name = text::trim_unicode(input);          // no copy
//   std::string shown = text::utf8_lossy_prefix(body, 300);     // peer bytes
//   if (text::lower_unicode(a) == text::lower_unicode(b)) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::text {

// `text` without the characters of Unicode's White_Space property at its
// ends.
std::string_view trim_unicode(std::string_view text);

// `bytes` read as UTF-8, each maximal invalid subsequence replaced by one
// U+FFFD (the Unicode recommended practice).
std::string utf8_lossy(std::string_view bytes);
// The first `max_chars` characters of `utf8_lossy(bytes)`.
std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars);

// The first `n` characters of `text`; never cuts inside a sequence; the
// whole text when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t n);

// Full Unicode lower-casing in the root locale (a character may change its
// length, e.g. U+0130 becomes two characters).
std::string lower_unicode(std::string_view text);
// Full Unicode case folding (default mappings): the form for comparing texts
// without regard to case ("Straße" and "STRASSE" fold alike).
std::string fold_unicode(std::string_view text);

}  // namespace velm::text
