#pragma once

// Builds the provider object of one kind from its credentials and the
// program's network configuration. The engine calls it for every candidate
// kind at every session start; each call makes a new object.

#include <expected>
#include <memory>

#include "velm/shared-types/provider_kind.h"
#include "velm/velm-providers/credentials.h"
#include "velm/velm-providers/provider.h"

namespace velm::providers {

// Synchronous and without I/O. Missing keys are reported when the provider
// connects (the engine filters kinds with `credentials_configured` first);
// an unusable setting (a Qwen region, transport or base URL) is Unsupported;
// kinds this build has no provider for answer NotConfigured.
std::expected<std::shared_ptr<Provider>, ProviderError> build_provider(ProviderKind kind,
                                                                      const ProviderCredentials& credentials,
                                                                      const NetConfig& net);

}  // namespace velm::providers
