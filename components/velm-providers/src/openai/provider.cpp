/*
 * Opens a translation session: derives the WebSocket URL, connects, configures the service in a
 * short handshake and only then starts the two tasks that carry audio and events.
 * OpenAiProvider::connect copies its settings into a ConnectInput, so the coroutine does not lean
 * on the provider object afterwards. Refusals that need no network come first. Both tasks then
 * share one connection and one cancellation token, with a signal channel from the uplink to the
 * reader.
 */
#include "openai/provider.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kit/describe.h"
#include "openai/session.h"
#include "kit/task_util.h"
#include "kit/session_open.h"
#include "kit/ws.h"
#include "velm/shared-types/log.h"
#include "openai/messages.h"
#include "kit/text.h"

namespace velm::providers {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
constexpr std::string_view kTranscriptionModel = "gpt-realtime-whisper";
// One limit for the whole handshake, not for each event. It starts once the connection is open, so
// the time spent connecting is not counted.
constexpr auto kHandshakeLimit = 10s;

// The order does not matter to supports_pair. The size is written out and must grow with the list:
// a number larger than the list would leave zero-valued entries, which would then count as
// supported targets.
constexpr std::array<Language, 13> kTargets{Language::zh, Language::en, Language::ja, Language::ko, Language::es,
                                            Language::fr, Language::de, Language::pt, Language::ru, Language::vi,
                                            Language::id, Language::it, Language::hi};

const auto& provider_log() {
  static const auto log = velm::log::logger("velm_providers::openai");
  return log;
}

// Noise reduction is asked for on the `me` side only; for another side the member is left out of
// the JSON. Only the target language is sent, the source language is not part of the message.
openai::SessionUpdate session_update(const SessionRequest& request) {
  openai::AudioInput input;
  input.transcription = openai::Transcription{std::string(kTranscriptionModel)};
  if (request.side == StreamSide::me) input.noise_reduction = openai::NoiseReduction{openai::NoiseReductionType::near_field};
  openai::SessionUpdate update;
  update.session.audio.input = std::move(input);
  update.session.audio.output = openai::AudioOutput{std::string(language_code(request.target))};
  return update;
}

// One server event of the handshake, or the error that ends the connect.
runtime::Async<std::expected<openai::ServerEvent, ProviderError>> read_handshake_event(WsConnection& connection) {
  for (;;) {
    WsRead frame = co_await connection.read();
    switch (frame.kind) {
      case WsRead::Kind::text:
      case WsRead::Kind::binary: {
        // Binary frames are decoded like text. frame_text may move the payload out, so the frame
        // is not used after this.
        auto parsed = openai::parse_server_event(openai::frame_text(frame));
        // Stricter than the running session, where Reader only warns about such an event and
        // carries on.
        if (!parsed) co_return std::unexpected(ProviderError{K::Protocol, "unparseable handshake event: " + parsed.error().message});
        co_return std::move(*parsed);
      }
      case WsRead::Kind::close:
        co_return std::unexpected(classify_provider_error({frame.close_code, frame.close_reason}));
      case WsRead::Kind::end:
        co_return std::unexpected(ProviderError{K::Network, "connection closed during handshake"});
      case WsRead::Kind::failed:
        co_return std::unexpected(std::move(frame.error));
    }
  }
}

// A missing type or message becomes an empty string, while code and param are passed on as
// optionals, so their absence stays visible to the classifier.
ProviderError classify(const openai::Error& error) {
  const openai::ErrorDetail& d = error.error;
  return classify_openai_error({d.type.value_or(""), d.message.value_or(""), d.code, d.param});
}

// Waits for session.created, sends session.update, waits for
// session.updated; the id of the created session.
runtime::Async<std::expected<std::string, ProviderError>> handshake(std::shared_ptr<WsConnection> connection,
                                                                   std::string update) {
  std::string session_id;
  // Events other than an error or session.created are dropped. The loop has no limit of its own;
  // the deadline in open_session ends it.
  for (;;) {
    auto event = co_await read_handshake_event(*connection);
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (auto* error = std::get_if<openai::Error>(&*event)) co_return std::unexpected(classify(*error));
    if (auto* created = std::get_if<openai::SessionCreated>(&*event)) {
      session_id = created->session.id;
      break;
    }
  }
  if (auto failure = co_await connection->send_text(std::move(update))) co_return std::unexpected(std::move(*failure));
  // Only session.updated counts as success. The id returned is the one from session.created, and
  // it is empty if that event had none.
  for (;;) {
    auto event = co_await read_handshake_event(*connection);
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (auto* error = std::get_if<openai::Error>(&*event)) co_return std::unexpected(classify(*error));
    if (std::holds_alternative<openai::SessionUpdated>(*event)) co_return session_id;
  }
}

// Owned copies, taken by value into the coroutine so that they live as long as it does. The pair
// check is done beforehand because it needs the provider.
struct ConnectInput {
  SessionRequest request;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> https_proxy;
  bool pair_supported;
};

// The checks run in a fixed order and the first that fails decides the error: with no key and a
// bad base URL the caller sees NotConfigured, not Protocol.
runtime::Async<std::expected<ProviderSession, ProviderError>> open_session(ConnectInput in) {
  const SessionRequest& request = in.request;
  if (!in.pair_supported) co_return std::unexpected(pair_refusal("openai", request));
  if (!in.api_key) co_return std::unexpected(ProviderError{K::NotConfigured, "apiKey"});
  // A base URL of blanks only trims to empty and is treated like a missing one, so the default
  // applies.
  const std::string_view base = in.base_url ? trim_ascii_white(*in.base_url) : std::string_view();
  auto url = openai_realtime_url(base.empty() ? kDefaultBaseUrl : base);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // The key becomes part of a header line below, so unsuitable characters are refused before a
  // connection is tried.
  if (!valid_header_value(*in.api_key)) {
    co_return std::unexpected(ProviderError{K::Auth, "the API key contains invalid characters"});
  }
  WsHandshakeRequest handshake_request{std::move(*url), {{"Authorization", "Bearer " + *in.api_key}}};
  auto opened = co_await connect_ws_request(std::move(handshake_request), in.https_proxy);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<WsConnection> connection = std::move(*opened);

  const std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  const runtime::TimePoint handshake_deadline = clock->now() + kHandshakeLimit;
  runtime::Async<std::expected<std::string, ProviderError>> steps =
      handshake(connection, openai::openai_event_json(session_update(request)));
  auto session_id = co_await run_until(std::move(steps), handshake_deadline);
  // Two layers: an empty outer result means the deadline passed, an inner error came from the
  // handshake itself. No task owns the connection yet, so it has to be shut down here in both
  // cases.
  if (!session_id || !*session_id) {
    connection->shutdown();
    if (!session_id) co_return std::unexpected(ProviderError{K::Network, "handshake timed out"});
    co_return std::unexpected(std::move(session_id->error()));
  }

  runtime::Runtime* rt = co_await runtime::current_runtime();
  const SessionOpening opening{"openai", provider_log(), &request, std::move(**session_id), {}, "its adaptive voice", false};
  // The callback captures by reference and moves the connection out, so it may run only once and
  // only before this function returns.
  ProviderSession session = start_session(*rt, opening, [&](runtime::TaskSet& tasks, SessionEnds ends) {
    auto [signals_tx, signals_rx] = runtime::channel<openai::UplinkSignal>(openai::kSignalCapacity);
    auto share = std::make_shared<ConnectionShare>(std::move(connection));
    // The uplink gets a copy of `share` and the reader the last one, so this spawn must stay
    // first. The token is copied to both, so that either can stop the other.
    tasks.spawn(openai::openai_uplink_task(share, std::move(ends.uplink), std::move(ends.control),
                                           std::move(signals_tx), ends.cancel));
    tasks.spawn(openai::openai_reader_task(std::move(share), std::move(ends.events), std::move(signals_rx),
                                           ends.cancel, session_label("openai"), request.speak));
  });
  co_return session;
}

}  // namespace

// Keeps the host, path prefix and query of the base. A path "/v1//" becomes
// "/v1/realtime/translations", and a query "a=1" becomes "a=1&model=gpt-realtime-translate".
std::expected<std::string, ProviderError> openai_realtime_url(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) {
    return std::unexpected(ProviderError{K::Protocol, "invalid OpenAI base URL: " + parsed.error().message()});
  }
  // The parse result only views the argument; this copy owns its text and can be edited.
  boost::urls::url url(*parsed);
  const std::string scheme = ascii_lower(url.scheme());
  std::string_view ws_scheme;
  if (scheme == "http" || scheme == "ws") {
    ws_scheme = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    ws_scheme = "wss";
  } else {
    return std::unexpected(ProviderError{K::Protocol, "unsupported OpenAI base URL scheme " + scheme});
  }
  // Catches a base such as "https:/v1", which parses as a URI but names no host.
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(ProviderError{K::Protocol, "cannot derive a WebSocket URL"});
  }
  url.set_scheme(ws_scheme);
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/realtime/translations";
  url.set_encoded_path(path);
  std::string query(url.has_query() ? url.encoded_query() : "");
  if (!query.empty()) query += '&';
  query += "model=gpt-realtime-translate";
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

void OpenAiProvider::describe(std::string& out) const {
  out += "OpenAiProvider { credentials: ";
  credentials_.describe(out);
  out += ", net: ";
  net_.describe(out);
  out += " }";
}

ProviderCapabilities OpenAiProvider::capabilities() const {
  return ProviderCapabilities{std::nullopt, std::chrono::seconds(3600), 24000, 24000, true, true};
}

// Without a source language a listed target is enough. With one, yue is refused for each target,
// and so is translating a language into itself, such as en to en.
bool OpenAiProvider::supports_pair(std::optional<Language> source, Language target) const {
  if (std::find(kTargets.begin(), kTargets.end(), target) == kTargets.end()) return false;
  if (!source) return true;
  return *source != Language::yue && *source != target;
}

// An unsupported pair is not refused here; the answer travels along, so the refusal arrives
// through the awaited result like other errors.
runtime::Async<std::expected<ProviderSession, ProviderError>> OpenAiProvider::connect(const SessionRequest& request) {
  // Everything the operation needs is copied now; it runs when awaited.
  return open_session(ConnectInput{request, credentials_.copy("apiKey"), credentials_.copy("baseUrl"), net_.https_proxy,
                                   supports_pair(request.source, request.target)});
}

}  // namespace velm::providers
