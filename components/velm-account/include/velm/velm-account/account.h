// The one account record of the process: the view the front-end shows, the
// browser sign-in in progress and the account token, each behind its own
// short lock (never nested, never held across a request, a wait or an
// event), plus what the account talks to: the backend's origin, the shared
// HTTP client, the keyring, the opener and the desktop shell.
//
//   auto account = Account::create(rt, {.origin = origin, .http = http, ...});
//   spawn_account_startup(account);                     // restore and refresh
//   handle_deep_link(account, "velmora://auth/callback?state=..&code=..");
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velm/velm-account/account_state.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::net {
class HttpClient;
}
namespace velm::platform {
class Keyring;
class Opener;
}  // namespace velm::platform

namespace velm::account {

// What the account asks of the desktop shell.
class AccountShell {
 public:
  virtual ~AccountShell() = default;
  // Sends "account:changed" with the view's JSON to every window.
  virtual std::expected<void, std::string> emit_account_changed(const std::string& payload) = 0;
  // Sends "meeting:updated" with the meeting id (a JSON string) to every
  // window.
  virtual std::expected<void, std::string> emit_meeting_updated(const std::string& payload) = 0;
  // Shows, restores and focuses the main window.
  virtual void focus_main_window() = 0;
  // The signed-in profile appeared or went away; the engine's glossary
  // follows the account. Must not block.
  virtual void account_presence_changed() = 0;
};

// The keyring entry of the account token.
inline constexpr std::string_view kTokenService = "io.velmora.desktop";
inline constexpr std::string_view kTokenUser = "account.token";

struct AccountConfig {
  std::string origin;     // the account site: scheme and host, no trailing slash
  std::string device_id;  // empty when the machine identity is unavailable
  std::shared_ptr<net::HttpClient> http;  // none: every backend call fails as a network failure
  std::shared_ptr<platform::Keyring> keyring;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<AccountShell> shell;
};

// The browser sign-in attempt the callback must match.
struct Pending {
  std::string verifier;  // secret of the attempt
  std::string state;     // handed back by the sign-in page
  std::uint64_t expires_at_ms = 0;  // Unix ms; the callback must come before it
};

// The token as one read saw it: `generation` changes with every change of
// the slot, so an outcome can be applied only while the slot is unchanged.
struct TokenSnapshot {
  std::optional<std::string> token;  // secret
  std::uint64_t generation = 0;
};

class Account : public std::enable_shared_from_this<Account> {
 public:
  // Starts the keyring worker on `rt`, which must outlive the account.
  static std::shared_ptr<Account> create(runtime::Runtime& rt, AccountConfig config);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const AccountConfig& config() const { return config_; }
  runtime::Runtime& runtime() const { return *runtime_; }
  // Wall-clock Unix ms from the runtime's clock; 0 before 1970.
  std::uint64_t now_unix_ms() const;

  // A copy of the view.
  AccountState state() const;
  // Changes the view under the state lock, then sends the copy to the
  // windows (a refused emission is logged) and returns it. `change` runs
  // under the lock: it must only touch the view.
  AccountState update(const std::function<void(AccountState&)>& change);
  // As `update`, but the change applies only while the token slot is still
  // at `generation`; otherwise the view stays and its copy is sent.
  AccountState update_if_token(std::uint64_t generation, const std::function<void(AccountState&)>& change);
  // The user id of the signed-in profile, while a token is held.
  std::optional<std::string> signed_in_user_id() const;

  TokenSnapshot token() const;
  bool has_token() const;
  // Holds `token` in memory (the stored copy is the caller's job).
  void set_token(std::string token);
  // Empties the slot at once and queues the stored copy's deletion.
  void forget_token();
  // `forget_token` only while the slot is still at `generation`; false
  // when it has changed since (a newer sign-in, or already forgotten).
  bool forget_token_if(std::uint64_t generation);

  // The pending attempt: replace, drop, or take it when the callback's
  // state matches and the attempt has not expired at `now_ms`.
  void set_pending(Pending pending);
  void drop_pending();
  bool drop_pending_if_state(std::string_view state);
  std::optional<Pending> take_pending_if(std::string_view state, std::uint64_t now_ms);

  // Keyring jobs run one at a time on the blocking pool, in the order they
  // were issued, so a deletion from a sign-out never lands after the store
  // of the next sign-in.
  runtime::Async<bool> store_token_in_keyring(std::string token);
  runtime::Async<std::optional<std::string>> read_token_from_keyring();
  void delete_token_from_keyring();

 private:
  struct KeyringQueue;
  Account(runtime::Runtime& rt, AccountConfig config);
  void emit(const AccountState& copy, bool presence_changed);
  void queue_keyring_job(std::move_only_function<void()> job);

  AccountConfig config_;
  runtime::Runtime* runtime_;
  std::unique_ptr<KeyringQueue> keyring_queue_;

  mutable std::mutex state_mutex_;  // guards state_
  AccountState state_;
  mutable std::mutex pending_mutex_;  // guards pending_
  std::optional<Pending> pending_;
  mutable std::mutex token_mutex_;  // guards token_; token_generation_ changes under it
  std::optional<std::string> token_;
  // Read without the lock where the state lock is held: the locks are
  // never nested.
  std::atomic<std::uint64_t> token_generation_{0};
};

// Ends a browser sign-in as failed: signed out with `error`; the reason,
// profile and refresh time stay.
AccountState end_sign_in(Account& account, SignInError error);

// Asks the backend who the held token belongs to and folds the answer into
// the view (signed in, signed out on a 401, unchanged on other failures);
// emits and returns the resulting view. An answer that arrives after the
// token it was sent with has been replaced or dropped changes nothing.
runtime::Async<AccountState> refresh_profile(std::shared_ptr<Account> account);

// The sign-in callback "velmora://auth/callback?state=..&code=.." (or
// "&error=.."): checked against the pending attempt; a match starts the
// token exchange as a detached task. Never waits on the network.
void handle_deep_link(const std::shared_ptr<Account>& account, std::string_view url);
// The payload of a "deep-link://new-url" event: a JSON array of URLs, each
// handed to `handle_deep_link`; anything else is dropped whole.
void on_deep_link_event(const std::shared_ptr<Account>& account, std::string_view payload);

// Exchanges the callback's code for the account token (three tries on
// transport failures), stores and holds the token, then refreshes.
runtime::Async<void> exchange_sign_in_code(std::shared_ptr<Account> account, std::string code,
                                           std::string verifier);

// Reads the stored token once, refreshes, then refreshes every 300 s while a
// token is held. Runs for the life of the process; nothing waits for it.
void spawn_account_startup(std::shared_ptr<Account> account);

}  // namespace velm::account
