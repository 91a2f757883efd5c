/*
 * Writes the account view as the JSON object that Account::emit hands to the shell.
 * serialize_account_state appends to the caller's string, and account_state_json gives it an empty
 * one. A missing sign-in, account, signed-out reason or sign-in error is written as an explicit
 * null, so those keys are present in each object.
 */
#include "velm/velm-account/account_state.h"

#include <array>
#include <string_view>

#include "velm/shared-types/json_write.h"

namespace velm::account {

namespace {

// These tables are indexed by the enumerator's numeric value, with no bounds check. Their order
// must follow the enums, and a new enumerator needs its name at the same position or the lookup
// reads past the end.
constexpr std::array<std::string_view, 4> kStatusNames = {"loading", "signedOut", "waiting", "signedIn"};
constexpr std::array<std::string_view, 3> kReasonNames = {"userSignedOut", "replaced", "revoked"};
constexpr std::array<std::string_view, 4> kErrorNames = {"expired", "cancelled", "network", "server"};

template <class E, std::size_t N>
void write_optional_name(json::ObjectWriter& obj, std::string_view key, const std::optional<E>& value,
                         const std::array<std::string_view, N>& names) {
  if (value) {
    obj.string(key, names[static_cast<std::size_t>(*value)]);
  } else {
    obj.null(key);
  }
}

void write_account_info(json::ObjectWriter& obj, const AccountInfo& info) {
  json::ObjectWriter inner = obj.object("account");
  inner.string("userId", info.user_id);
  inner.string("name", info.name);
  inner.optional_string("email", info.email);
  inner.optional_string("avatarUrl", info.avatar_url);
  json::ArrayWriter methods(inner.key("signInMethods"));
  for (const auto& method : info.sign_in_methods) json::append_string(methods.item(), method);
  // Closed from the inside out: the nested writers append to one text, so the array must end
  // before the object around it.
  methods.close();
  inner.close();
}

}  // namespace

void serialize_account_state(const AccountState& state, std::string& out) {
  json::ObjectWriter obj(out);
  obj.string("status", kStatusNames[static_cast<std::size_t>(state.status)]);
  write_optional_name(obj, "signedOutReason", state.signed_out_reason, kReasonNames);
  if (state.sign_in) {
    json::ObjectWriter progress = obj.object("signIn");
    progress.string("confirmationCode", state.sign_in->confirmation_code);
    progress.string("url", state.sign_in->url);
    progress.u64("expiresAtMs", state.sign_in->expires_at_ms);
    progress.close();
  } else {
    obj.null("signIn");
  }
  write_optional_name(obj, "signInError", state.sign_in_error, kErrorNames);
  if (state.account) {
    write_account_info(obj, *state.account);
  } else {
    obj.null("account");
  }
  // Written last and outside the branches, so it does not depend on whether an account is present.
  obj.optional_u64("refreshedAtMs", state.refreshed_at_ms);
  obj.close();
}

std::string account_state_json(const AccountState& state) {
  std::string out;
  serialize_account_state(state, out);
  return out;
}

}  // namespace velm::account
