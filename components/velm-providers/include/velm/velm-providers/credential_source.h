#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velm/shared-types/provider_kind.h"
#include "velm/velm-providers/credentials.h"

namespace velm::providers {

// The provider credentials the account side knows, per kind: what the
// engine builds its providers from. It sits here, below both, so that the
// account can supply it without depending on the engine.
class ProviderCredentialSource {
 public:
  virtual ~ProviderCredentialSource() = default;
  virtual std::optional<ProviderCredentials> credentials(ProviderKind kind) = 0;
  // Stores one credential field; the error is a text for the user.
  virtual std::expected<void, std::string> save(ProviderKind kind, std::string_view field, std::string_view value) = 0;
  // Where the credentials of `kind` come from ("account"), shown beside the
  // provider status; none when the kind has none.
  virtual std::optional<std::string> source_name(ProviderKind kind) {
    (void)kind;
    return std::nullopt;
  }
};

}  // namespace velm::providers
