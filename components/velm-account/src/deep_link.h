// Reading the sign-in callback's query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm::account {

// The decoded value of the first pair named exactly `key` in a form-encoded
// query ('+' is a space, %XX a byte, invalid UTF-8 replaced); none when no
// pair has that name. A pair without '=' has the empty value.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

}  // namespace velm::account
