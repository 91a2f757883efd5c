#pragma once

// Small text helpers of the providers: the services' texts are UTF-8 that
// may be broken, and their keywords are matched in ASCII lower case.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velm/shared-types/language.h"

namespace velm::providers {

// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);
// `text` without ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim_ascii_white(std::string_view text);
// The first `max_chars` code points of `text`, with "…" appended when it was
// longer. Invalid UTF-8 bytes count as one character each.
std::string cut_chars(std::string_view text, std::size_t max_chars);
// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Whether `needle`'s bytes occur in `haystack`; the empty needle always does.
inline bool str_contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The language of a tag a service reports for recognised speech: the whole
// trimmed, ASCII-lowered tag as a code, else its part before the first "-"
// or "_"; none when neither is a code.
std::optional<Language> parse_language_tag(std::string_view tag);

}  // namespace velm::providers
