#pragma once

// The provider for the OpenAI realtime translation service.

#include <string>

#include "velm/velm-providers/credentials.h"
#include "velm/velm-providers/provider.h"

namespace velm::providers {

class OpenAiProvider final : public Provider {
 public:
  OpenAiProvider(ProviderCredentials credentials, NetConfig net)
      : credentials_(std::move(credentials)), net_(std::move(net)) {}

  void describe(std::string& out) const override;
  ProviderKind kind() const override { return ProviderKind::openai; }
  ProviderCapabilities capabilities() const override;
  bool supports_pair(std::optional<Language> source, Language target) const override;
  runtime::Async<std::expected<ProviderSession, ProviderError>> connect(const SessionRequest& request) override;

 private:
  ProviderCredentials credentials_;  // reads "apiKey" and "baseUrl"
  NetConfig net_;
};

// The realtime URL derived from a base URL ("https://host/v1" gives
// "wss://host/v1/realtime/translations?model=gpt-realtime-translate"), or
// the Protocol error that names what is wrong with the base.
std::expected<std::string, ProviderError> openai_realtime_url(std::string_view base_url);

}  // namespace velm::providers
