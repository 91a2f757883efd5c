// Requests to the account backend and how their failures are told apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velm::account {

// The failure of a request made on behalf of the signed-in user.
struct BackendError {
  enum class Kind : std::uint8_t {
    signed_out,  // 401: the token is not accepted
    network,     // not sent, or no response head arrived
    server,      // any other status, or a 2xx whose body does not decode
  };
  Kind kind = Kind::network;
  bool replaced = false;  // signed_out: another sign-in replaced this one
  std::string text;       // network: what failed
  std::uint16_t status = 0;  // server
  std::string code;          // server: the backend's error code, or empty
  std::optional<std::chrono::seconds> retry_after;  // server: the Retry-After wait

  static BackendError signed_out(bool replaced);
  static BackendError network(std::string text);
  static BackendError server(std::uint16_t status, std::string code, std::optional<std::chrono::seconds> retry_after);

  // "SignedOut { replaced: false }", "Network(\"...\")" or
  // "Server { status: 429, code: \"\", retry_after: Some(120s) }".
  std::string debug() const;
  friend bool operator==(const BackendError&, const BackendError&) = default;
};

// The text a request without the shared HTTP client fails with.
inline constexpr std::string_view kNoHttpClient = "no http client (tls setup failed)";

// The wait of a Retry-After value: whole seconds (an optional '+') or an
// HTTP date relative to `now_unix_ms`; at most one hour; none when the value
// is neither or the date lies before 1970.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::int64_t now_unix_ms);

// The code of the backend's error body {"error":{"code":"..."}}; none when
// the body is not exactly that form.
std::optional<std::string> read_api_error_code(std::string_view body);

}  // namespace velm::account
