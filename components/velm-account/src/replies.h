// Readers of the backend's replies that the account decodes.
#pragma once

#include <string>
#include <string_view>

#include "velm/shared-types/json_error.h"
#include "velm/velm-account/account_state.h"
#include "velm/velm-providers/credentials.h"

namespace velm::account {

// The profile: {"id","name","email"?,"avatarUrl"?,"identities"?}.
json::ReadResult<AccountInfo> read_me_json(std::string_view body);
// The token exchange: {"token"}.
json::ReadResult<std::string> read_token_json(std::string_view body);
// A managed stream credential: {"url","token","expiresAtUnixMs"}.
struct ManagedCredential {
  providers::ManagedStream stream;
  std::int64_t expires_at_unix_ms = 0;
};
json::ReadResult<ManagedCredential> read_managed_credential(std::string_view body);

}  // namespace velm::account
