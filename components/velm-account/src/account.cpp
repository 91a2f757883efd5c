/*
 * Keeps three pieces of shared state, each behind its own mutex: the view, the token with its
 * generation counter, and the pending browser sign-in. A change to the view runs under the state
 * lock and goes to the shell once that lock is released. Keyring work is queued as jobs for a
 * single consumer, so a store and a later delete reach the keyring in the order they were queued.
 * Setting or forgetting a token raises the generation, which tells work begun with an older token
 * that its result no longer counts.
 */
#include "velm/velm-account/account.h"

#include <utility>

#include "log.h"
#include "velm/shared-types/log.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/oneshot.h"

namespace velm::account {

spdlog::logger& account_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::account");
  return *log;
}

namespace {

using KeyringJob = std::move_only_function<void()>;

// The one consumer of the keyring queue: each job runs to its end on the
// blocking pool before the next starts.
runtime::Async<void> run_keyring_jobs(runtime::Receiver<KeyringJob> jobs) {
  while (std::optional<KeyringJob> job = co_await jobs.recv()) {
    runtime::Async<std::expected<void, runtime::Panic>> run = runtime::run_blocking(std::move(*job));
    // The outcome is dropped, so a job that ends in a Panic does not stop the jobs queued after
    // it.
    co_await std::move(run);
  }
}

void warn_unavailable(const platform::KeyringError& error) {
  velm::log::warn(account_log(), "keychain unavailable", velm::log::kv("error", error.text));
}

// True only once the keyring has accepted the token. Just the "unavailable" kind is logged here;
// for other errors the caller learns no more than false.
bool store_token(platform::Keyring* keyring, const std::string& token) {
  if (!keyring) {
    warn_unavailable({platform::KeyringErrorKind::unavailable, "no keyring"});
    return false;
  }
  auto stored = keyring->store(kTokenService, kTokenUser, token);
  if (!stored && stored.error().kind == platform::KeyringErrorKind::unavailable) warn_unavailable(stored.error());
  return stored.has_value();
}

// A token that is not stored and a keyring that fails both come back as nullopt; the log alone
// tells an unavailable keyring apart.
std::optional<std::string> read_stored_token(platform::Keyring* keyring) {
  if (!keyring) {
    warn_unavailable({platform::KeyringErrorKind::unavailable, "no keyring"});
    return std::nullopt;
  }
  auto loaded = keyring->load(kTokenService, kTokenUser);
  if (!loaded) {
    if (loaded.error().kind == platform::KeyringErrorKind::unavailable) warn_unavailable(loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

void delete_stored_token(platform::Keyring* keyring) {
  if (!keyring) {
    warn_unavailable({platform::KeyringErrorKind::unavailable, "no keyring"});
    return;
  }
  auto removed = keyring->remove(kTokenService, kTokenUser);
  if (removed) return;  // deleting what is not stored is no error
  if (removed.error().kind == platform::KeyringErrorKind::unavailable) {
    warn_unavailable(removed.error());
  } else {
    // No caller waits for the result of a delete, so this line is the only trace of the failure.
    velm::log::warn(account_log(), "keychain delete", velm::log::kv("error", removed.error().text));
  }
}

}  // namespace

struct Account::KeyringQueue {
  runtime::Sender<KeyringJob> jobs;
};

Account::Account(runtime::Runtime& rt, AccountConfig config) : config_(std::move(config)), runtime_(&rt) {}

// Defined here, where KeyringQueue is a complete type, because the unique_ptr that owns it needs
// that to delete it.
Account::~Account() = default;

std::shared_ptr<Account> Account::create(runtime::Runtime& rt, AccountConfig config) {
  std::shared_ptr<Account> account(new Account(rt, std::move(config)));
  auto [tx, rx] = runtime::unbounded_channel<KeyringJob>();
  // Must be set before the account is handed out: queue_keyring_job dereferences keyring_queue_
  // without a check.
  account->keyring_queue_ = std::make_unique<KeyringQueue>(KeyringQueue{std::move(tx)});
  rt.spawn(run_keyring_jobs(std::move(rx)));
  return account;
}

std::uint64_t Account::now_unix_ms() const {
  std::int64_t now = runtime_->clock()->unix_ms();
  // A clock before 1970 counts as 0. Cast directly, -1 would become the largest 64-bit value, and
  // take_pending_if would find the attempt expired.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

AccountState Account::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// `change` runs with the state lock held, so it must not call back into methods that take that
// lock. The copy made under the lock is what gets emitted and returned, so both show the same
// moment.
AccountState Account::update(const std::function<void(AccountState&)>& change) {
  AccountState copy;
  bool presence_changed = false;
  {
    std::lock_guard lock(state_mutex_);
    const bool had_account = state_.account.has_value();
    change(state_);
    // Compares only whether an account is there: a new name, or one user in place of another, is
    // no change of presence.
    presence_changed = had_account != state_.account.has_value();
    copy = state_;
  }
  emit(copy, presence_changed);
  return copy;
}

AccountState Account::update_if_token(std::uint64_t generation, const std::function<void(AccountState&)>& change) {
  // The generation is read under the state lock: a sign-out or sign-in
  // that changes the token changes the view after it, so whichever of the
  // two takes the state lock last decides the view.
  return update([&](AccountState& state) {
    // On a mismatch the view stays as it is, yet update still emits and returns it.
    if (token_generation_.load() == generation) change(state);
  });
}

void Account::emit(const AccountState& copy, bool presence_changed) {
  if (config_.shell) {
    auto sent = config_.shell->emit_account_changed(account_state_json(copy));
    if (!sent) velm::log::warn(account_log(), "emit account state", velm::log::kv("error", sent.error()));
    if (presence_changed) config_.shell->account_presence_changed();
  }
}

std::optional<std::string> Account::signed_in_user_id() const {
  // The view can still show an account after the token is gone; such a user does not count as
  // signed in. has_token releases the token lock before the state lock is taken, so the two are
  // not nested.
  if (!has_token()) return std::nullopt;
  std::lock_guard lock(state_mutex_);
  if (!state_.account) return std::nullopt;
  return state_.account->user_id;
}

// Token and generation are read under one lock, so the number belongs to exactly this token and
// can later be given to forget_token_if or update_if_token.
TokenSnapshot Account::token() const {
  std::lock_guard lock(token_mutex_);
  return {token_, token_generation_.load()};
}

bool Account::has_token() const {
  std::lock_guard lock(token_mutex_);
  return token_.has_value();
}

void Account::set_token(std::string token) {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
  ++token_generation_;
}

void Account::forget_token() {
  {
    std::lock_guard lock(token_mutex_);
    token_.reset();
    // Raised even if no token was held, so that update_if_token calls carrying an earlier
    // generation come to nothing as well.
    ++token_generation_;
  }
  delete_token_from_keyring();
}

// Forgets only the token the caller used. If a request went out at generation 4 and a new sign-in
// has made it 5, a late refusal of the old token returns false here and the new one stays.
bool Account::forget_token_if(std::uint64_t generation) {
  {
    std::lock_guard lock(token_mutex_);
    if (token_generation_ != generation) return false;
    token_.reset();
    ++token_generation_;
  }
  delete_token_from_keyring();
  return true;
}

void Account::set_pending(Pending pending) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(pending);
}

void Account::drop_pending() {
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
}

bool Account::drop_pending_if_state(std::string_view state) {
  std::lock_guard lock(pending_mutex_);
  if (!pending_ || pending_->state != state) return false;
  pending_.reset();
  return true;
}

// Hands an attempt out once: it is removed as it is returned, so a second callback with the same
// state gets nullopt. A wrong state leaves the attempt in place. The expiry moment itself is
// already too late.
std::optional<Pending> Account::take_pending_if(std::string_view state, std::uint64_t now_ms) {
  std::lock_guard lock(pending_mutex_);
  if (!pending_ || pending_->state != state || now_ms >= pending_->expires_at_ms) return std::nullopt;
  std::optional<Pending> taken = std::move(pending_);
  // Moving from an optional leaves it holding a moved-from value, so it has to be emptied
  // explicitly.
  pending_.reset();
  return taken;
}

void Account::queue_keyring_job(std::move_only_function<void()> job) {
  // Fails only once the runtime has stopped the worker, at exit.
  (void)keyring_queue_->jobs.try_send(std::move(job));
}

runtime::Async<bool> Account::store_token_in_keyring(std::string token) {
  auto [tx, rx] = runtime::oneshot<bool>();
  // The job holds its own share of the keyring and owns the token, so it does not depend on the
  // Account still being there when it runs.
  queue_keyring_job([keyring = config_.keyring, token = std::move(token), tx = std::move(tx)]() mutable {
    std::move(tx).send(store_token(keyring.get(), token));
  });
  std::optional<bool> stored = co_await rx.recv();
  // No answer, as when the job was dropped before it ran, counts as not stored.
  co_return stored.value_or(false);
}

runtime::Async<std::optional<std::string>> Account::read_token_from_keyring() {
  auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
  queue_keyring_job([keyring = config_.keyring, tx = std::move(tx)]() mutable {
    std::move(tx).send(read_stored_token(keyring.get()));
  });
  // The outer optional says whether the job answered, the inner one whether a token was found;
  // both empty cases end as nullopt.
  std::optional<std::optional<std::string>> read = co_await rx.recv();
  co_return read ? std::move(*read) : std::nullopt;
}

void Account::delete_token_from_keyring() {
  queue_keyring_job([keyring = config_.keyring] { delete_stored_token(keyring.get()); });
}

// Leaves the token, the account and the signed-out reason alone, and does not touch the pending
// attempt, which the deep-link handling has already taken by the time it calls this.
AccountState end_sign_in(Account& account, SignInError error) {
  return account.update([error](AccountState& state) {
    state.status = AccountStatus::signedOut;
    state.sign_in.reset();
    state.sign_in_error = error;
  });
}

}  // namespace velm::account
