/*
 * Opens Gemini Live translation sessions and answers which language pairs the provider takes.
 * Connecting copies the request and settings into a coroutine, which refuses bad input before any
 * network use, builds the endpoint and opens the socket with the extended set-up. If the service
 * turns that set-up down, one more attempt is made with the minimal one. An open connection is
 * then shared by two tasks, one for uplink audio and control and one for session events, which
 * talk to each other over two channels.
 */
#include "gemini/provider.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>


#include <array>

#include <fmt/format.h>

#include "gemini/session.h"
#include "kit/session_open.h"
#include "velm/shared-types/log.h"
#include "kit/text.h"

namespace velm::providers {

namespace {

using velm::log::kv;
using K = ProviderErrorKind;

constexpr std::string_view kDefaultEndpoint =
    "wss://generativelanguage.googleapis.com/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

// The logger is created on first use and kept for the life of the program; initialisation of a
// local static is thread-safe.
const auto& provider_log() {
  static const auto log = velm::log::logger("velm_providers::gemini");
  return log;
}

// application/x-www-form-urlencoded: alphanumerics and "*-._" stay, a space
// becomes "+", every other byte "%XX".
void append_form_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type matters: a negative char would give a negative index into the digit table.
  // Bytes are encoded one at a time, so "+" becomes %2B and a two-byte UTF-8 character becomes two
  // escapes.
  for (unsigned char c : value) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Owns everything the coroutine needs, since the caller's request and the provider may be gone by
// the time it runs. The pair check is made beforehand because the coroutine has no provider to
// ask.
struct ConnectInput {
  SessionRequest request;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> https_proxy;
  bool pair_supported;
};

using Opened = std::expected<std::shared_ptr<WsConnection>, gemini::OpenFailure>;

runtime::Async<std::expected<ProviderSession, ProviderError>> open_session(ConnectInput in) {
  // Refers to the parameter held in the coroutine frame, so it stays valid across every await
  // below.
  const SessionRequest& request = in.request;
  if (!in.pair_supported) co_return std::unexpected(pair_refusal("gemini", request));
  auto config = std::make_shared<gemini::GeminiSessionConfig>();
  config->target_language_code = std::string(gemini_language_code(request.target));
  // Without a source language the list stays empty, which leaves the source to be detected.
  if (request.source) config->input_language_codes.emplace_back(gemini_language_code(*request.source));
  if (!in.api_key) co_return std::unexpected(ProviderError{K::NotConfigured, "apiKey"});
  auto endpoint = gemini_endpoint(in.base_url ? *in.base_url : std::string_view(), *in.api_key);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  config->endpoint = std::move(*endpoint);
  config->echo_target_language = request.side == StreamSide::me;
  config->https_proxy = in.https_proxy;
  config->extended = true;

  std::vector<std::string> warnings;
  const std::optional<std::string> no_handle;
  Opened opened = co_await gemini::open_gemini_session(config, no_handle);
  // A second attempt makes sense only if the set-up had been sent, as an earlier failure cannot be
  // due to its content. Refused credentials and rate limits would not change with a smaller
  // set-up, so they are returned at once.
  if (!opened && opened.error().setup_sent && opened.error().error.kind != K::Auth &&
      opened.error().error.kind != K::RateLimited) {
    const ProviderError rejected = std::move(opened.error().error);
    velm::log::warn(*provider_log(), "extended setup rejected; retrying minimal setup", kv("provider", "gemini"),
                    kv("error", rejected.display()));
    // Changes a copy, because the first attempt was given shared ownership of the original
    // configuration.
    auto minimal = std::make_shared<gemini::GeminiSessionConfig>(*config);
    minimal->extended = false;
    config = std::move(minimal);
    opened = co_await gemini::open_gemini_session(config, no_handle);
    // The warning is added only when the minimal set-up works. If it fails as well, the caller
    // gets the second error, and the first appears only in the log.
    if (opened) {
      warnings.push_back(fmt::format(
          "gemini rejected session resumption ({}); connection resets will end the session", rejected.display()));
    }
  }
  if (!opened) co_return std::unexpected(std::move(opened.error().error));

  auto connection = std::make_shared<ConnectionShare>(std::move(*opened));
  const auto clock = co_await runtime::current_clock();
  runtime::Runtime* rt = co_await runtime::current_runtime();
  const SessionOpening opening{"gemini", provider_log(), &request, std::nullopt, std::move(warnings),
                               "its replicated voice", false};
  ProviderSession session = start_session(*rt, opening, [&](runtime::TaskSet& tasks, SessionEnds ends) {
    // The session task sends connections to the uplink task over the first channel, and the uplink
    // task reports back over the second.
    auto [writers_tx, writers_rx] = runtime::channel<gemini::ConnectionRef>(gemini::kWriterCapacity);
    auto [notices_tx, notices_rx] = runtime::channel<gemini::UplinkNotice>(gemini::kNoticeCapacity);
    // Spawned first with a copy of the connection, because the session task below takes the
    // original by move. Swapping the two would hand this task a null connection. The cancel handle
    // is likewise copied here and used again below.
    tasks.spawn(gemini::gemini_uplink_task(ends.cancel, connection, std::move(writers_rx), std::move(ends.uplink),
                                           std::move(ends.control), std::move(notices_tx)));
    tasks.spawn(gemini::gemini_session_task(gemini::SessionTaskInput{
        std::move(config), std::move(connection), session_label("gemini"), request.speak, clock->now(),
        std::move(ends.events), std::move(writers_tx), std::move(notices_rx), ends.cancel}));
  });
  co_return session;
}

}  // namespace

// Chinese and Portuguese need a script or region tag here; other languages use their common code.
// Cantonese is not handled, since supports_pair turns it away first.
std::string_view gemini_language_code(Language language) {
  if (language == Language::zh) return "zh-Hans";
  if (language == Language::pt) return "pt-BR";
  return language_code(language);
}

// A blank base URL selects the default endpoint. An existing query is kept: with x=1 and the key
// "a b" the result ends in ?x=1&key=a+b. The returned text contains the API key, so it must not be
// logged.
std::expected<std::string, ProviderError> gemini_endpoint(std::string_view base_url, std::string_view api_key) {
  base_url = trim_ascii_white(base_url);
  const std::string_view url = base_url.empty() ? kDefaultEndpoint : base_url;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::unexpected(ProviderError{K::Protocol, "invalid Gemini endpoint URL: " + parsed.error().message()});
  }
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(ProviderError{K::Protocol, "the Gemini endpoint must be ws:// or wss://"});
  }
  // The parse result only views the input text; this makes an owning copy that can be edited.
  boost::urls::url endpoint(*parsed);
  std::string query(endpoint.has_query() ? endpoint.encoded_query() : "");
  if (endpoint.has_query()) query += '&';
  query += "key=";
  append_form_encoded(query, api_key);
  // The query is already encoded, so the encoded setter is needed; the plain one would escape each
  // percent sign again.
  endpoint.set_encoded_query(query);
  std::string out(endpoint.buffer());
  return out;
}

void GeminiProvider::describe(std::string& out) const {
  out += "GeminiProvider { credentials: ";
  credentials_.describe(out);
  out += ", net: ";
  net_.describe(out);
  out += " }";
}

ProviderCapabilities GeminiProvider::capabilities() const {
  // The values are matched by position, so their order must follow the declaration of
  // ProviderCapabilities.
  return ProviderCapabilities{std::nullopt, std::nullopt, 16000, 24000, true, false};
}

// Cantonese is refused on either side, and so is a source equal to the target. With automatic
// detection only the target can be checked.
bool GeminiProvider::supports_pair(std::optional<Language> source, Language target) const {
  if (target == Language::yue) return false;
  if (!source) return true;
  return *source != Language::yue && *source != target;
}

// Bad pairs, a missing key and an invalid endpoint are all reported through the awaited result,
// not by this call.
runtime::Async<std::expected<ProviderSession, ProviderError>> GeminiProvider::connect(const SessionRequest& request) {
  // Everything the operation needs is copied now; it runs when awaited.
  return open_session(ConnectInput{request, credentials_.copy("apiKey"), credentials_.copy("baseUrl"), net_.https_proxy,
                                   supports_pair(request.source, request.target)});
}

}  // namespace velm::providers
