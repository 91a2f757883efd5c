#include "velm/velm-providers/factory.h"

#include <chrono>

#include "gemini/provider.h"
#include "velm/velm-providers/mock.h"
#include "openai/provider.h"
#include "qwen/provider.h"
#include "relay/provider.h"
#include "seed/provider.h"

namespace velm::providers {

namespace {
constexpr std::chrono::seconds kMockUtteranceEvery{4};
}  // namespace

std::expected<std::shared_ptr<Provider>, ProviderError> build_provider(ProviderKind kind,
                                                                      const ProviderCredentials& credentials,
                                                                      const NetConfig& net) {
  switch (kind) {
    case ProviderKind::openai:
      return std::make_shared<OpenAiProvider>(credentials, net);
    case ProviderKind::gemini:
      return std::make_shared<GeminiProvider>(credentials, net);
    case ProviderKind::mock:
      return std::make_shared<MockProvider>(kMockUtteranceEvery);
    case ProviderKind::qwen:
      // A relay client handed in: the provider can carry sessions over it.
      if (net.aoq) return relay::build_qwen_relay_provider(credentials, net);
      return qwen::build_qwen_provider(credentials, net);
    case ProviderKind::seed:
      return seed::build_seed_provider(credentials, net);
  }
  // No provider of this kind in this build: the engine skips the kind, as
  // it does a kind that is not configured.
  return std::unexpected(
      ProviderError{ProviderErrorKind::NotConfigured, std::string(fmt_provider_kind(kind)) + " provider"});
}

}  // namespace velm::providers
