/*
 * Chooses the transport for each Qwen session and falls back from the relay to the WebSocket where
 * that is allowed. `connect` decides from the configured transport and two flags shared with the
 * WebSocket provider; `open_session` then prepares the session, tries the relay and, under auto,
 * records a failure before it connects the other way.
 */
#include "relay/provider.h"

#include "kit/session_open.h"
#include "relay/connect.h"
#include "velm/shared-types/log.h"

namespace velm::providers::relay {

namespace {

using velm::log::kv;
using K = ProviderErrorKind;

const auto& qwen_log() {
  static const auto log = velm::log::logger("velm_providers::qwen");
  return log;
}

// Held by value because the coroutine can outlive the `connect` call and the request reference
// passed to it.
struct Attempt {
  std::shared_ptr<qwen::QwenProvider> websocket;
  std::shared_ptr<qwen::TransportState> state;
  qwen::Transport transport;
  SessionRequest request;
  RelayConnectInput relay;
};

runtime::Async<std::expected<ProviderSession, ProviderError>> open_session(Attempt a) {
  if (!a.websocket->supports_pair(a.request.source, a.request.target)) {
    co_return std::unexpected(pair_refusal("qwen", a.request));
  }
  auto prepared = qwen::prepare_session(a.request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Fills the two fields `connect` left empty; this must precede the move into `aoq_connect`.
  a.relay.session_update = qwen::qwen_event_json(qwen::SessionUpdate{prepared->config});
  a.relay.warnings = std::move(prepared->warnings);
  auto relayed = co_await aoq_connect(std::move(a.relay));
  if (relayed) co_return std::move(*relayed);
  // An explicit relay transport gets no fallback, and a rejected key is reported under auto as
  // well.
  if (a.transport == qwen::Transport::Aoq || relayed.error().kind == K::Auth) co_return std::unexpected(relayed.error());
  velm::log::warn(*qwen_log(), "aoq unavailable, staying on websocket", kv("provider", "qwen"),
                  kv("error", relayed.error().display()));
  // While this flag is set, later sessions under auto skip the relay and go straight to the
  // WebSocket.
  a.state->aoq_failed.store(true);
  auto session = co_await a.websocket->connect(a.request);
  co_return session;
}

}  // namespace

runtime::Async<std::expected<ProviderSession, ProviderError>> QwenRelayProvider::connect(const SessionRequest& request) {
  const std::shared_ptr<qwen::TransportState> state = websocket_->shared_transport_state();
  const bool relay_first =
      transport_ == qwen::Transport::Aoq ||
      (transport_ == qwen::Transport::Auto && state->prefer_aoq.load() && !state->aoq_failed.load());
  if (!relay_first) return websocket_->connect(request);
  RelayConnectInput relay{request, credentials_.contains("managed"), credentials_.copy("apiKey"),
                          endpoint_.aoq_credentials, net_, {}, {}};
  // The request is copied twice: `aoq_connect` consumes the one inside `relay`, and the fallback
  // still needs its own.
  return open_session(Attempt{websocket_, state, transport_, request, std::move(relay)});
}

std::expected<std::shared_ptr<Provider>, ProviderError> build_qwen_relay_provider(const ProviderCredentials& credentials,
                                                                                 const NetConfig& net) {
  auto endpoint = qwen::endpoint_from(credentials);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto transport = qwen::transport_from(credentials);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // The endpoint is copied here and moved only on the next line, so this order matters.
  auto websocket = std::make_shared<qwen::QwenProvider>(credentials, net, *endpoint, *transport);
  return std::make_shared<QwenRelayProvider>(std::move(websocket), credentials, net, std::move(*endpoint), *transport);
}

}  // namespace velm::providers::relay
