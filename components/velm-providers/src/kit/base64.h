#pragma once

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): the
// services carry PCM, Ogg pages and translated speech in JSON strings.

#include <expected>
#include <string>
#include <string_view>

namespace velm::providers {

// Appends the encoding of `bytes` to `out`.
void base64_encode(std::string_view bytes, std::string& out);
// Refuses anything but padded standard base64; the message names the fault.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velm::providers
