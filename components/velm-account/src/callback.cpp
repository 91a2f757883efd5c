/*
 * Completes a browser sign-in when its deep link comes back to the app. on_deep_link_event unpacks
 * the URLs, and handle_deep_link matches each callback to the pending attempt by its state value,
 * taking the attempt out so that it serves once. The code in the link is exchanged for a token on
 * a spawned task, which tries to save the token, sets it on the account and then has the profile
 * refreshed. Once an attempt is taken, a refusal, an unusable link or a failed exchange ends in
 * end_sign_in with a reason for the view.
 */
#include <unicode/ustring.h>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "deep_link.h"
#include "log.h"
#include "replies.h"
#include "requests.h"
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/velm-runtime/wait.h"

namespace velm::account {

namespace {

constexpr int kExchangeAttempts = 3;
constexpr std::chrono::milliseconds kExchangeBackoff{700};

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  // One UTF-16 unit per input byte is enough, even when each byte turns into U+FFFD; the extra one
  // leaves room for the terminator.
  std::u16string wide(bytes.size() + 1, u'\0');
  int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string();
  // A UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair needs four for its two
  // units.
  std::string out(static_cast<std::size_t>(wide_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, wide.data(), wide_length, &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(out_length) : 0);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form-encoded query: '+' is a space, %XX a byte
// (a '%' without two hex digits stays as it is).
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a '+', which is appended as it is and not read again as a
      // space.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Repaired only after all bytes are decoded, since one character can be spread over several %XX
  // groups.
  return utf8_lossy(out);
}

// Only `a` is lowered, so `b` must already be in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

std::string token_request_body(const std::string& code, const std::string& verifier, const std::string& device_id) {
  std::string body;
  json::ObjectWriter obj(body);
  obj.string("code", code);
  obj.string("codeVerifier", verifier);
  obj.string("deviceId", device_id);
  obj.close();
  return body;
}

// The outcome of the exchange's requests: the token, or how the sign-in
// failed.
runtime::Async<std::expected<std::string, SignInError>> request_token(Account& account, std::string body) {
  std::shared_ptr<net::HttpClient> http = account.config().http;
  if (!http) co_return std::unexpected(SignInError::network);
  for (int attempt = 1;; ++attempt) {
    // `body` is copied into each request, because the request is moved away and a retry needs the
    // text again.
    net::HttpRequest request{"POST", backend_url(account, "/api/v1/auth/app/token"), std::nullopt, body, {}};
    auto sent = co_await send_http(http, std::move(request));
    if (!sent) {
      velm::log::warn(account_log(), "sign-in exchange", velm::log::kv("error", sent.error().description),
                      velm::log::kv("attempt", attempt));
      // Only an exchange that brought no HTTP answer is repeated. An answer of any status ends the
      // loop, a 500 included.
      if (attempt >= kExchangeAttempts) co_return std::unexpected(SignInError::network);
      // The wait grows with the attempt: 700 ms after the first failure, 1400 ms after the second.
      // The third returns without waiting.
      co_await runtime::sleep_for(kExchangeBackoff * attempt);
      continue;
    }
    if (sent->status < 200 || sent->status > 299) {
      std::string code = read_api_error_code(sent->body).value_or("");
      velm::log::warn(account_log(), "sign-in exchange rejected", velm::log::kv("status", sent->status),
                      velm::log::kv("code", code));
      // "invalid_grant" is OAuth's code for a grant that is invalid or has expired, and is shown
      // as an expired sign-in; other refusals count as server errors.
      co_return std::unexpected(code == "invalid_grant" ? SignInError::expired : SignInError::server);
    }
    auto token = read_token_json(sent->body);
    if (!token) co_return std::unexpected(SignInError::server);
    co_return std::move(*token);
  }
}

// The task gets its own share of the account and owns the code and verifier, so the link's handler
// can return at once.
void spawn_token_exchange(const std::shared_ptr<Account>& account, std::string code, Pending pending) {
  account->runtime().spawn(exchange_sign_in_code(account, std::move(code), std::move(pending.verifier)));
}

}  // namespace

// The first match wins. A key without '=' gives an empty string, and only an absent key gives
// nullopt. The query is split before it is decoded, so an encoded "%26" or "%3D" inside a value
// does not break the pair apart.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

json::ReadResult<std::string> read_token_json(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct TokenJson"));
  std::string token;
  auto read = json::read_record(*value, "TokenJson", {json::field<json::read_string>("token", token)});
  if (!read) return std::unexpected(std::move(read.error()));
  return token;
}

runtime::Async<void> exchange_sign_in_code(std::shared_ptr<Account> account, std::string code,
                                           std::string verifier) {
  // request_token holds only a reference; the shared_ptr in this coroutine keeps the account alive
  // across its waits.
  auto token = co_await request_token(*account, token_request_body(code, verifier, account->config().device_id));
  if (!token) {
    end_sign_in(*account, token.error());
    co_return;
  }
  // A failed save does not stop the sign-in: the token is then held in memory only and is gone
  // when the process ends.
  if (!co_await account->store_token_in_keyring(*token)) {
    velm::log::warn(account_log(), "could not save the sign-in token");
  }
  account->set_token(std::move(*token));
  // Clears the finished attempt together with an earlier error and sign-out reason, in a single
  // emission. The status is not changed here.
  account->update([](AccountState& state) {
    state.sign_in.reset();
    state.sign_in_error.reset();
    state.signed_out_reason.reset();
  });
  co_await refresh_profile(account);
}

void handle_deep_link(const std::shared_ptr<Account>& account, std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) {
    velm::log::warn(account_log(), "ignoring malformed deep link");
    return;
  }
  // The scheme may come in any case, but host and path are compared exactly and still
  // percent-encoded, so another spelling of the same path is ignored.
  if (!equals_ignoring_ascii_case(url->scheme(), "velmora") || !url->has_authority() ||
      url->encoded_host() != "auth" || url->encoded_path() != "/callback") {
    // Logs the path alone, because the query can carry a sign-in code.
    velm::log::info(account_log(), "ignoring deep link", velm::log::kv("path", std::string_view(url->encoded_path())));
    return;
  }
  const std::string_view query = url->encoded_query();
  std::string state = query_param(query, "state").value_or("");
  // Taken before the other parameters are read, so a link that reports an error uses up the
  // attempt too, and the same link arriving twice fails here.
  std::optional<Pending> pending = account->take_pending_if(state, account->now_unix_ms());
  if (!pending) {
    velm::log::warn(account_log(), "sign-in callback does not match the pending attempt");
    return;
  }
  if (account->config().shell) account->config().shell->focus_main_window();
  // The presence of "error" is enough, whatever its value, and it wins over a "code" in the same
  // link.
  if (query_param(query, "error")) {
    end_sign_in(*account, SignInError::cancelled);
  } else if (auto code = query_param(query, "code")) {
    spawn_token_exchange(account, std::move(*code), std::move(*pending));
  } else {
    end_sign_in(*account, SignInError::server);
  }
}

void on_deep_link_event(const std::shared_ptr<Account>& account, std::string_view payload) {
  auto value = json::parse(payload);
  if (!value || !value->is_array()) return;
  // Gathered first and handled afterwards: a single item that is not a valid URL drops the whole
  // event before any link has taken effect.
  std::vector<std::string> urls;
  for (const auto& item : value->as_array()) {
    if (!item.is_string() || !boost::urls::parse_uri(std::string_view(item.as_string()))) return;
    urls.emplace_back(item.as_string());
  }
  for (const auto& url : urls) handle_deep_link(account, url);
}

}  // namespace velm::account
