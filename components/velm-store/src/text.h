#pragma once
// Unicode text helpers of the store: trimming of Unicode white space, full
// lower-casing and cutting to a number of characters (scalar values).

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::store {

// Removes the characters with Unicode's White_Space property at both ends.
std::string_view trim_unicode(std::string_view text);

// Full Unicode lower-casing (root locale), not ASCII only.
std::string lower_unicode(std::string_view text);

// The first n characters (Unicode scalar values) of a UTF-8 text; never cuts
// inside a sequence; the whole text when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace velm::store
