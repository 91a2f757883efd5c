// Provider credentials through the account: the backend issues the stream
// URL and token of a managed Qwen stream; no other provider has credentials
// and no key can be stored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velm/velm-account/account.h"
#include "velm/velm-providers/credential_source.h"
#include "velm/velm-providers/credentials.h"

namespace velm::account {

// The engine's credential source: qwen is {"managed": "1"} (its stream comes
// from the account backend when it connects); every other kind is empty.
class DesktopCredentialSource final : public providers::ProviderCredentialSource {
 public:
  std::optional<providers::ProviderCredentials> credentials(ProviderKind kind) override;
  std::expected<void, std::string> save(ProviderKind kind, std::string_view field, std::string_view value) override;
  // "account" for qwen, none for the rest.
  std::optional<std::string> source_name(ProviderKind kind) override;
};

// Managed Qwen streams from POST {origin}/api/v1/app/realtime/credentials
// with the account token. A credential is reused until 60 s before it
// expires; a 401 signs the account out as a refused refresh does.
class ManagedQwenCredentials final : public providers::ManagedCredentialSource {
 public:
  ManagedQwenCredentials(std::shared_ptr<Account> account, std::string model);

  void describe(std::string& out) const override;
  // Blocking: runs on the blocking pool.
  std::expected<providers::ManagedStream, providers::ProviderError> managed_stream(ProviderKind kind) override;
  // Forgets the held credential, so that the next stream asks again (after
  // a connect refused as unauthorised).
  void invalidate() override;

 private:
  std::shared_ptr<Account> account_;
  std::string model_;
  std::mutex mutex_;  // guards the two below
  std::optional<providers::ManagedStream> held_;
  std::int64_t held_until_unix_ms_ = 0;  // reuse before this instant
};

}  // namespace velm::account
