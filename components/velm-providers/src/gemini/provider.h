#pragma once

// The provider for Google's Gemini Live speech translation. A session
// survives connection losses and the service's goAway notices by resuming
// on a new connection with the service's resumption handle.

#include <expected>
#include <string>
#include <string_view>

#include "velm/velm-providers/credentials.h"
#include "velm/velm-providers/provider.h"

namespace velm::providers {

class GeminiProvider final : public Provider {
 public:
  GeminiProvider(ProviderCredentials credentials, NetConfig net)
      : credentials_(std::move(credentials)), net_(std::move(net)) {}

  void describe(std::string& out) const override;
  ProviderKind kind() const override { return ProviderKind::gemini; }
  ProviderCapabilities capabilities() const override;
  bool supports_pair(std::optional<Language> source, Language target) const override;
  runtime::Async<std::expected<ProviderSession, ProviderError>> connect(const SessionRequest& request) override;

 private:
  ProviderCredentials credentials_;  // reads "apiKey" and "baseUrl"
  NetConfig net_;
};

// The service's code of a language: "zh-Hans" for Chinese, "pt-BR" for
// Portuguese, the language's own code otherwise.
std::string_view gemini_language_code(Language language);

// The endpoint with the key appended to its query as "key" (form-encoded).
// `base_url` empty (after trimming) selects the service's own endpoint. The
// result carries the key: it is never logged or shown.
std::expected<std::string, ProviderError> gemini_endpoint(std::string_view base_url, std::string_view api_key);

}  // namespace velm::providers
