// Where the account backend lives: a build setting, which the environment
// may override for tests and local development.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm::account {

// The build's origin (CMake cache variable VELM_ACCOUNT_ORIGIN).
std::string_view built_in_account_origin();

// `environment` (the value of the environment variable VELM_ACCOUNT_ORIGIN)
// when it is an https origin, or an http origin on a loopback address
// (127.0.0.0/8, ::1, localhost); otherwise `built_in`, with one warning
// when a value was given but refused. The result has no trailing slash.
std::string resolve_account_origin(std::string_view built_in, std::optional<std::string_view> environment);

// `resolve_account_origin` of the build's origin and the process environment.
std::string account_origin_at_start();

}  // namespace velm::account
