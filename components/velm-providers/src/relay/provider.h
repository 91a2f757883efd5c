#pragma once

// The Qwen provider of a build that hands in a relay client: sessions go
// over the relay when the transport asks for it (aoq), or, under auto, once
// a WebSocket session of the stream degraded; otherwise over the WebSocket
// as usual.

#include <expected>
#include <memory>

#include "qwen/provider.h"

namespace velm::providers::relay {

class QwenRelayProvider final : public Provider {
 public:
  QwenRelayProvider(std::shared_ptr<qwen::QwenProvider> websocket, ProviderCredentials credentials, NetConfig net,
                    qwen::Endpoint endpoint, qwen::Transport transport)
      : websocket_(std::move(websocket)),
        credentials_(std::move(credentials)),
        net_(std::move(net)),
        endpoint_(std::move(endpoint)),
        transport_(transport) {}

  void describe(std::string& out) const override { websocket_->describe(out); }
  ProviderKind kind() const override { return ProviderKind::qwen; }
  ProviderCapabilities capabilities() const override { return websocket_->capabilities(); }
  bool supports_pair(std::optional<Language> source, Language target) const override {
    return websocket_->supports_pair(source, target);
  }
  runtime::Async<std::expected<ProviderSession, ProviderError>> connect(const SessionRequest& request) override;

  const qwen::TransportState& transport_state() const { return websocket_->transport_state(); }

 private:
  std::shared_ptr<qwen::QwenProvider> websocket_;  // the WebSocket path and the stream's transport memory
  ProviderCredentials credentials_;
  NetConfig net_;
  qwen::Endpoint endpoint_;
  qwen::Transport transport_;
};

// The factory's Qwen branch when `net` hands in a relay client.
std::expected<std::shared_ptr<Provider>, ProviderError> build_qwen_relay_provider(const ProviderCredentials& credentials,
                                                                                 const NetConfig& net);

}  // namespace velm::providers::relay
