// The account view the front-end shows: whether the program is still
// finding out, signed out (and why), waiting for a browser sign-in, or
// signed in with the account's profile. Sent whole as "account:changed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velm::account {

enum class AccountStatus : std::uint8_t { loading, signedOut, waiting, signedIn };
enum class SignedOutReason : std::uint8_t { userSignedOut, replaced, revoked };
enum class SignInError : std::uint8_t { expired, cancelled, network, server };

// The browser sign-in in progress.
struct SignInProgress {
  std::string confirmation_code;  // the short code the browser page also shows
  std::string url;                // the sign-in page as opened
  std::uint64_t expires_at_ms = 0;  // Unix ms after which the attempt is refused
  friend bool operator==(const SignInProgress&, const SignInProgress&) = default;
};

// The signed-in user's profile.
struct AccountInfo {
  std::string user_id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> avatar_url;
  std::vector<std::string> sign_in_methods;  // identity names, in the backend's order
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct AccountState {
  AccountStatus status = AccountStatus::loading;
  std::optional<SignedOutReason> signed_out_reason;
  std::optional<SignInProgress> sign_in;
  std::optional<SignInError> sign_in_error;
  std::optional<AccountInfo> account;
  std::optional<std::uint64_t> refreshed_at_ms;  // Unix ms of the last successful refresh
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

// Appends the view's compact JSON: {"status","signedOutReason","signIn",
// "signInError","account","refreshedAtMs"}, absent values as null.
void serialize_account_state(const AccountState& state, std::string& out);
std::string account_state_json(const AccountState& state);

}  // namespace velm::account
