/*
 * Runs the browser sign-in on this side and opens the site's pages. begin_sign_in makes two random
 * texts, keeps them as the pending attempt, shows the waiting view and opens a page whose URL
 * carries the state and a digest of the verifier, never the verifier itself. Two spawned tasks
 * then watch the attempt: one reports a service that cannot be reached, the other ends the attempt
 * after its lifetime. Both check that the view or pending entry is still theirs, because a cancel,
 * a completion or a newer attempt may have come first.
 */
#include "velm/velm-account/sign_in.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

#include "log.h"
#include "requests.h"
#include "velm/shared-types/log.h"
#include "velm/velm-platform/opener.h"
#include "velm/velm-runtime/wait.h"

namespace velm::account {

namespace {

constexpr std::uint64_t kAttemptLifetimeMs = 600'000;

// Base64 in the URL-safe alphabet without padding: 32 bytes encode to 44 characters and keep 43
// once the '=' is dropped.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  // One byte more than the text, for the terminating zero EVP_EncodeBlock writes; the resize cuts
  // it off.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// `count` bytes of the system's secure random source, URL-safe base64.
std::string random_text(std::size_t count) {
  std::array<unsigned char, 48> bytes{};
  // A failed draw must not yield a guessable text, so it throws, as does a count above 48, the
  // most one call can give.
  if (count > bytes.size() || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no secure random bytes");
  }
  return base64url(bytes.data(), count);
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// application/x-www-form-urlencoded: space as '+', A-Z a-z 0-9 * - . _ as
// they are, every other byte as %XX.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // '/' is 0x2F: the high half picks '2' and the low half 'F', giving "%2F".
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    append_form_encoded(query, key);
    query += '=';
    append_form_encoded(query, value);
  }
  return query;
}

runtime::Async<void> sign_in_expiry_task(std::shared_ptr<Account> account, std::string state) {
  co_await runtime::sleep_for(std::chrono::milliseconds(kAttemptLifetimeMs));
  if (!account->drop_pending_if_state(state)) co_return;  // completed, cancelled or replaced
  account->update([](AccountState& view) {
    view.status = AccountStatus::signedOut;
    view.sign_in.reset();
    view.sign_in_error = SignInError::expired;
  });
}

// The browser is about to load the sign-in page. When the account service
// cannot be reached at all, its callback would never come, so the waiting
// view says so at once. Any answer at all means the service is there.
runtime::Async<void> sign_in_reach_task(std::shared_ptr<Account> account, std::string url) {
  std::shared_ptr<net::HttpClient> http = account->config().http;
  std::string error = "no http client";
  if (http) {
    net::HttpRequest request{"GET", url, std::nullopt, std::nullopt, {}};
    request.accept = "text/html";
    auto reached = co_await send_http(http, std::move(request));
    if (reached) co_return;
    error = reached.error().description;
  }
  velm::log::warn(account_log(), "account service unreachable", velm::log::kv("error", error));
  account->update([&url](AccountState& view) {
    // The URL contains the attempt's random state, so equal URLs mean the same attempt. The status
    // stays waiting, because the sign-in can still complete in the browser.
    if (view.status == AccountStatus::waiting && view.sign_in && view.sign_in->url == url) {
      view.sign_in_error = SignInError::network;
    }
  });
}

std::optional<std::string> os_release_pretty_name(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    // Strips one matching pair of quotes; backslash escapes inside are kept as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

// An empty name counts as none, so the second path and then "Linux" take over.
std::string describe_os() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto name = os_release_pretty_name(path)) return *name;
  }
  return "Linux";
}

// Turns the first 30 bits of the state's SHA-256 into six symbols of five bits each, with a dash
// in the middle. The same state gives the same code.
std::string derive_confirmation_code(std::string_view state) {
  static constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto digest = sha256(state);
  const std::uint32_t top = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                            (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::string code;
  for (int group = 0; group < 6; ++group) {
    if (group == 3) code += '-';
    // Group 0 shifts by 27 and group 5 by 2, so the lowest two bits go unused. A digest starting
    // 08 00 00 00 gives "100-000".
    code += kCrockford[(top >> (27 - 5 * group)) & 0x1F];
  }
  return code;
}

// Matches the whole tag in lower case: "zh-Hant" gives "/zh-tw", while "de-AT" matches no entry
// and gets the empty prefix. The result points at static text and outlives the argument.
std::string_view site_language_prefix(std::string_view ui_language) {
  std::string lower(ui_language);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kPrefixes = {{
      {"zh", "/zh-cn"}, {"zh-cn", "/zh-cn"}, {"zh-hans", "/zh-cn"}, {"zh-tw", "/zh-tw"}, {"zh-hk", "/zh-tw"},
      {"zh-hant", "/zh-tw"}, {"pt", "/pt-br"}, {"pt-br", "/pt-br"}, {"ja", "/ja"}, {"ko", "/ko"},
      {"de", "/de"}, {"fr", "/fr"}, {"es", "/es"}, {"it", "/it"}, {"id", "/id"}, {"vi", "/vi"},
  }};
  for (const auto& [language, prefix] : kPrefixes) {
    if (language == lower) return prefix;
  }
  return "";
}

AccountState get_account(const Account& account) { return account.state(); }

std::expected<AccountState, std::string> sign_in(const std::shared_ptr<Account>& account,
                                                 std::string_view ui_language, const ClientDescription& client) {
  // A second call while waiting shows the same page again instead of replacing the attempt's
  // secrets with new ones.
  if (account->state().status == AccountStatus::waiting) {
    reopen_sign_in_page(*account);
    return account->state();
  }
  return begin_sign_in(account, ui_language, client);
}

std::expected<AccountState, std::string> begin_sign_in(const std::shared_ptr<Account>& account,
                                                       std::string_view ui_language,
                                                       const ClientDescription& client) {
  Pending pending{random_text(48), random_text(24), account->now_unix_ms() + kAttemptLifetimeMs};
  std::string page = account->config().origin + std::string(site_language_prefix(ui_language)) + "/app/authorize";
  auto parsed = boost::urls::parse_absolute_uri(page);
  // Nothing has been stored yet, so a page that does not parse leaves the account's state as it
  // was.
  if (!parsed) return std::unexpected("site url: " + parsed.error().message());
  boost::urls::url url(*parsed);
  // The digest is taken over the verifier's base64url text, not the raw bytes behind it.
  auto challenge_digest = sha256(pending.verifier);
  const std::string challenge = base64url(challenge_digest.data(), challenge_digest.size());
  url.set_encoded_query(form_query({{"challenge", challenge},
                                    {"state", pending.state},
                                    {"device", client.device},
                                    {"os", client.os},
                                    {"v", client.version}}));
  SignInProgress progress{derive_confirmation_code(pending.state), std::string(url.buffer()), pending.expires_at_ms};
  // Copied before pending is moved away; the expiry task needs it to recognise the attempt.
  std::string state = pending.state;

  // The attempt is stored before the browser opens, so that a quick callback finds it.
  account->set_pending(std::move(pending));
  AccountState copy = account->update([&progress](AccountState& view) {
    view.status = AccountStatus::waiting;
    view.sign_in = progress;
    view.sign_in_error.reset();
  });
  open_in_browser(*account, progress.url);
  account->runtime().spawn(sign_in_reach_task(account, progress.url));
  account->runtime().spawn(sign_in_expiry_task(account, std::move(state)));
  return copy;
}

AccountState cancel_sign_in(Account& account) {
  account.drop_pending();
  return account.update([](AccountState& view) {
    // An account already signed in keeps its status; only a waiting one falls back.
    if (view.status == AccountStatus::waiting) view.status = AccountStatus::signedOut;
    view.sign_in.reset();
    view.sign_in_error.reset();
  });
}

void reopen_sign_in_page(Account& account) {
  AccountState view = account.state();
  if (view.sign_in) open_in_browser(account, view.sign_in->url);
}

void open_site_page(Account& account, AccountPage page, std::string_view ui_language) {
  // Indexed by the value of AccountPage, so the order must follow that enum.
  static constexpr std::array<std::string_view, 4> kPaths = {"/account", "/account/meetings", "/legal/terms",
                                                             "/legal/privacy"};
  open_in_browser(account, account.config().origin + std::string(site_language_prefix(ui_language)) +
                               std::string(kPaths[static_cast<std::size_t>(page)]));
}

void open_in_browser(Account& account, const std::string& url) {
  platform::Opener* opener = account.config().opener.get();
  // A failure is only logged: the sign-in goes on waiting, and its URL stays in the view.
  auto opened = opener ? opener->open_url(url) : std::unexpected(std::string("no opener"));
  if (!opened) velm::log::warn(account_log(), "open browser", velm::log::kv("error", opened.error()));
}

}  // namespace velm::account
