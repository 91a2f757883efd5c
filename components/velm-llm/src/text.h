// UTF-8 helpers of the chat client: trimming Unicode white space and
// reading bytes from a peer as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::llm {

// `text` without the characters of Unicode's White_Space property at its
// ends; an invalid sequence counts as a non-space character.
std::string_view trim_unicode(std::string_view text);

// At most `max_chars` characters of `bytes` read as UTF-8, each maximal
// invalid subsequence replaced by U+FFFD.
std::string utf8_lossy_prefix(std::string_view bytes, std::size_t max_chars);

}  // namespace velm::llm
