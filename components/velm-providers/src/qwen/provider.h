#pragma once

// The provider for DashScope's Qwen live translation: the user's speech goes
// up as Opus in Ogg pages over a WebSocket, subtitles and translated speech
// come back as JSON events.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qwen/messages.h"
#include "qwen/session.h"
#include "velm/velm-providers/credentials.h"
#include "velm/velm-providers/provider.h"

namespace velm::providers::qwen {

inline constexpr std::string_view kDefaultModel = "qwen3.8-livetranslate-flash-realtime";

// Where and how a provider connects.
struct Endpoint {
  std::string url;        // ws:// or wss://
  bool dedicated = false;  // a workspace's dedicated endpoint: longer sessions
  std::optional<std::string> aoq_credentials;  // URL of the relay-credential request
};

enum class Transport : std::uint8_t { Auto, WebSocket, Aoq };

// The endpoint and transport the credential keys "baseUrl", "region",
// "workspaceId", "aoqCredentialsUrl" and "transport" select; Unsupported
// with the reason otherwise.
std::expected<Endpoint, ProviderError> endpoint_from(const ProviderCredentials& credentials);
std::expected<Transport, ProviderError> transport_from(const ProviderCredentials& credentials);

// `url` with "model=<default model>" added to its query unless a "model"
// key is there already.
std::expected<std::string, ProviderError> endpoint_url(std::string_view url);

// The session.update configuration of a request and the warnings to offer
// after Started: what the WebSocket and the relay connects both send.
struct PreparedSession {
  SessionConfig config;
  std::vector<std::string> warnings;
};
std::expected<PreparedSession, ProviderError> prepare_session(const SessionRequest& request);

class QwenProvider final : public Provider {
 public:
  QwenProvider(ProviderCredentials credentials, NetConfig net, Endpoint endpoint, Transport transport)
      : credentials_(std::move(credentials)),
        net_(std::move(net)),
        endpoint_(std::move(endpoint)),
        transport_(transport),
        state_(std::make_shared<TransportState>()) {}

  void describe(std::string& out) const override;
  ProviderKind kind() const override { return ProviderKind::qwen; }
  ProviderCapabilities capabilities() const override;
  bool supports_pair(std::optional<Language> source, Language target) const override;
  runtime::Async<std::expected<ProviderSession, ProviderError>> connect(const SessionRequest& request) override;

  const TransportState& transport_state() const { return *state_; }
  // The same state, for a relay path that records its own failure.
  std::shared_ptr<TransportState> shared_transport_state() const { return state_; }

 private:
  ProviderCredentials credentials_;  // reads "managed" (presence) and "apiKey"
  NetConfig net_;
  Endpoint endpoint_;
  Transport transport_;
  std::shared_ptr<TransportState> state_;
};

// The factory's Qwen branch.
std::expected<std::shared_ptr<Provider>, ProviderError> build_qwen_provider(const ProviderCredentials& credentials,
                                                                           const NetConfig& net);

}  // namespace velm::providers::qwen
