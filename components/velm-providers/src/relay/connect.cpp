/*
 * Opens a Qwen session over the relay in a fixed order: credentials, link, handshake, start, and
 * then a spawned task that takes over the link and its event channel. `aoq_connect` drives these
 * steps, and both credential sources, the managed one and the HTTP request, feed it the same
 * AoqConfig. The session task reuses the functions that read relay events, send client events and
 * release the link. Until that task is built, `aoq_connect` owns the link and must release it
 * itself on failure.
 */
#include "relay/connect.h"

#include <fmt/format.h>

#include "kit/session_open.h"
#include "kit/text.h"
#include "qwen/normalize.h"
#include "relay/credentials.h"
#include "velm/shared-types/log.h"
#include "velm/velm-net/http_client.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::providers::relay {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

// Bounds the HTTP request of the API-key path; the wait for a managed source is not limited here.
constexpr auto kCredentialsLimit = 10s;
constexpr auto kHandshakeLimit = 10s;

const auto& relay_log() {
  static const auto log = velm::log::logger("velm_providers::qwen::aoq");
  return log;
}

ProviderError unsupported() {
  return {K::Unsupported, "qwen aoq needs the platform AOQ client and a workspaceId"};
}

runtime::Async<std::expected<AoqConfig, ProviderError>> api_key_credentials(std::string url, std::string api_key) {
  net::CurlHttpOptions options;
  options.total_timeout = kCredentialsLimit;
  auto http = net::make_curl_http_client(options);
  // The job owns the client and both strings, so what it reads on the worker thread does not
  // depend on this coroutine's frame.
  auto job = [http, url = std::move(url), api_key = std::move(api_key)] {
    return request_relay_credentials(*http, url, api_key);
  };
  auto reply = co_await runtime::run_blocking(std::move(job));
  // Two results are nested: the outer error means the job itself failed, while the inner one is
  // the request's own outcome and is passed on unchanged.
  if (!reply) co_return std::unexpected(ProviderError{K::Network, "qwen aoq credentials: " + reply.error().message});
  co_return std::move(*reply);
}

// Holds `in` by reference across a suspension, so the caller must keep it alive until the result
// arrives. The managed source and `credentials_url` are dereferenced without a test because
// `aoq_connect` has already checked whichever one applies.
runtime::Async<std::expected<AoqConfig, ProviderError>> relay_credentials(const RelayConnectInput& in) {
  if (in.managed) {
    std::shared_ptr<ManagedRelaySource> source = managed_relay(in.net);
    auto config = co_await source->relay_config(in.request.side);
    co_return config;
  }
  if (!in.api_key) co_return std::unexpected(ProviderError{K::NotConfigured, "apiKey"});
  auto config = co_await api_key_credentials(*in.credentials_url, *in.api_key);
  co_return config;
}

// The handshake over an open link; the session id of session.updated.
struct Handshake {
  // The three pointers are borrowed from `aoq_connect`'s frame, which outlives the handshake
  // because it awaits it.
  AoqLink* link = nullptr;
  runtime::Receiver<AoqEvent>* events = nullptr;
  const std::string* session_update = nullptr;
  bool update_sent = false;
};

// One server event of the handshake: a value to leave the loop with, or
// none to go on.
std::optional<std::expected<std::optional<std::string>, ProviderError>> on_server_event(Handshake& h,
                                                                                        qwen::ServerEvent event) {
  using Result = std::expected<std::optional<std::string>, ProviderError>;
  if (std::holds_alternative<qwen::server::SessionCreated>(event)) {
    // A repeated session.created is ignored, so the configuration goes out once.
    if (h.update_sent) return std::nullopt;
    h.update_sent = true;
    if (auto failure = h.link->send_text(*h.session_update)) return Result(std::unexpected(std::move(*failure)));
    return std::nullopt;
  }
  // Ends the handshake well even when the service gave no id; the caller then logs an empty one.
  if (auto* updated = std::get_if<qwen::server::SessionUpdated>(&event)) return Result(updated->session.id);
  if (auto* error = std::get_if<qwen::server::Error>(&event)) {
    return Result(std::unexpected(qwen::classify_qwen_error(error->error)));
  }
  return std::nullopt;
}

runtime::Async<std::expected<std::optional<std::string>, ProviderError>> handshake(Handshake h) {
  const auto clock = co_await runtime::current_clock();
  // Fixed once before the loop, so a stream of unrelated events cannot extend the ten seconds.
  const runtime::TimePoint limit = clock->now() + kHandshakeLimit;
  for (;;) {
    co_await runtime::ready(h.events->when_readable(), runtime::deadline(limit));
    auto next = h.events->try_recv();
    // The queue is read before the clock is checked: an event already waiting at the deadline is
    // still handled, and the timeout applies only when there is nothing to read.
    if (!next) {
      if (next.error() == runtime::RecvError::closed) {
        co_return std::unexpected(ProviderError{K::Network, "qwen aoq: link closed during handshake"});
      }
      if (clock->now() >= limit) {
        co_return std::unexpected(ProviderError{K::Network, "qwen aoq: timed out waiting for session.updated"});
      }
      continue;
    }
    if (auto* data = std::get_if<aoq::Data>(&*next)) {
      auto event = parse_aoq_data(data->bytes);
      if (!event) continue;
      auto outcome = on_server_event(h, std::move(*event));
      if (outcome) co_return std::move(*outcome);
      continue;
    }
    // Warnings and errors outside 120 to 127 are passed over here, whereas the session task ends
    // on any relay error.
    if (auto failure = aoq_event_error(*next)) co_return std::unexpected(std::move(*failure));
  }
}

}  // namespace

// Null when nothing was handed in, and also when the object is another kind of uplink client;
// `aoq_connect` answers both with Unsupported.
std::shared_ptr<AoqClient> relay_client(const NetConfig& net) { return std::dynamic_pointer_cast<AoqClient>(net.aoq); }

std::shared_ptr<ManagedRelaySource> managed_relay(const NetConfig& net) {
  return std::dynamic_pointer_cast<ManagedRelaySource>(net.managed);
}

std::optional<ProviderError> aoq_event_error(const AoqEvent& event) {
  if (const auto* gone = std::get_if<aoq::Disconnected>(&event)) {
    return ProviderError{K::Network, "qwen aoq disconnected: " + gone->reason};
  }
  // Code 121 gives the microphone message and 125 the general device message; code 5, a warning or
  // a data event gives none, leaving the caller to decide.
  const auto* error = std::get_if<aoq::Error>(&event);
  if (!error || error->code < 120 || error->code > 127) return std::nullopt;
  if (error->code == 121) return ProviderError{K::Unsupported, "qwen aoq needs microphone access: " + error->message};
  return ProviderError{K::Unsupported, fmt::format("qwen aoq audio device error {}: {}", error->code, error->message)};
}

std::optional<qwen::ServerEvent> parse_aoq_data(std::string_view bytes) {
  if (!valid_utf8(bytes)) return std::nullopt;
  auto event = qwen::parse_server_event(bytes);
  if (event) return std::move(*event);
  velm::log::warn(*relay_log(), "skipping server event", kv("provider", "qwen"), kv("transport", "aoq"),
                  kv("error", event.error().display()));
  return std::nullopt;
}

std::optional<ProviderError> send_client_event(AoqLink& link, const qwen::ClientEvent& event) {
  return link.send_text(qwen::qwen_event_json(event));
}

runtime::Async<void> close_aoq_link(std::unique_ptr<AoqLink> link) {
  // A shared_ptr keeps the job copyable, which a unique_ptr capture would not. It is moved into
  // the job, so this frame keeps no owner and the link's destructor runs on the worker thread.
  std::shared_ptr<AoqLink> held(std::move(link));
  auto release = [held = std::move(held)]() mutable { held.reset(); };
  (void)co_await runtime::run_blocking(std::move(release));
}

runtime::Async<std::expected<ProviderSession, ProviderError>> aoq_connect(RelayConnectInput in) {
  std::shared_ptr<AoqClient> client = relay_client(in.net);
  // Settled before any request is made: a managed stream needs a source that issues relay
  // credentials, any other needs a credentials URL.
  const bool reachable = in.managed ? managed_relay(in.net) != nullptr : in.credentials_url.has_value();
  if (!client || !reachable) co_return std::unexpected(unsupported());
  auto config = co_await relay_credentials(in);
  if (!config) co_return std::unexpected(std::move(config.error()));

  auto [events_tx, events_rx] = runtime::unbounded_channel<AoqEvent>();
  auto opened = client->open(*config, std::move(events_tx));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<AoqLink> link = std::move(*opened);

  Handshake steps{link.get(), &events_rx, &in.session_update, false};
  auto session_id = co_await handshake(steps);
  std::optional<ProviderError> failure;
  if (!session_id) {
    failure = std::move(session_id.error());
  } else {
    // Reached only after session.updated, the confirmation that `start` has to wait for.
    failure = link->start();
  }
  // Handshake and start failures share this exit. The release is awaited, so a caller that falls
  // back to the WebSocket begins with the link already gone.
  if (failure) {
    co_await close_aoq_link(std::move(link));
    co_return std::unexpected(std::move(*failure));
  }

  velm::log::info(*relay_log(), "session opened", kv("provider", "qwen"), kv("transport", "aoq"),
                  kv("session", session_id->value_or("")));
  const SessionOpening opening{"qwen", relay_log(), &in.request, *session_id, std::move(in.warnings), {}, true};
  SessionChannels channels = open_session_channels(opening);
  // The handshake's receiver moves on to the task, so events queued behind session.updated are
  // still read there.
  RelayTaskInput task{in.request.target, std::move(link), std::move(events_rx)};
  runtime::Runtime* rt = co_await runtime::current_runtime();
  rt->spawn(aoq_session_task(std::move(task), std::move(channels.ends.uplink), std::move(channels.ends.control),
                             std::move(channels.ends.events)));
  co_return std::move(channels.session);
}

}  // namespace velm::providers::relay
