/*
 * Loads the stored token at start, then refreshes the profile once and every five minutes after
 * that while a token is held.
 */
#include "velm/velm-account/account.h"
#include "velm/velm-runtime/wait.h"

namespace velm::account {

namespace {

constexpr std::chrono::seconds kRefreshPeriod{300};

runtime::Async<void> account_startup_task(std::shared_ptr<Account> account) {
  std::optional<std::string> stored = co_await account->read_token_from_keyring();
  if (stored) account->set_token(std::move(*stored));
  co_await refresh_profile(account);
  for (;;) {
    co_await runtime::sleep_for(kRefreshPeriod);
    if (account->has_token()) co_await refresh_profile(account);
  }
}

}  // namespace

void spawn_account_startup(std::shared_ptr<Account> account) {
  // Fetched before the pointer is moved into the task, which leaves it empty.
  runtime::Runtime& rt = account->runtime();
  rt.spawn(account_startup_task(std::move(account)));
}

}  // namespace velm::account
