#include "velm/velm-account/sign_out.h"

#include "log.h"
#include "requests.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/store.h"

namespace velm::account {

namespace {

// The backend is told so that the token stops working there too; the local
// sign-out goes ahead whatever it answers.
runtime::Async<void> tell_backend(Account& account, std::string token) {
  std::shared_ptr<net::HttpClient> http = account.config().http;
  if (!http) co_return;
  net::HttpRequest request{"POST", backend_url(account, "/api/v1/auth/app/logout"), "Bearer " + token,
                           std::nullopt, {}};
  auto sent = co_await send_http(http, std::move(request));
  if (!sent) {
    velm::log::warn(account_log(), "server sign-out failed; signing out locally",
                    velm::log::kv("error", sent.error().description));
  } else if ((sent->status < 200 || sent->status > 299) && sent->status != 401) {
    // 401: the token was already dead there, which is what a sign-out wants.
    velm::log::warn(account_log(), "server sign-out refused; signing out locally",
                    velm::log::kv("status", sent->status),
                    velm::log::kv("code", read_api_error_code(sent->body).value_or("")));
  }
}

}  // namespace

runtime::Async<AccountState> sign_out_account(std::shared_ptr<Account> account) {
  // A browser sign-in still pending ends with it: its callback must not sign
  // the user back in.
  account->drop_pending();
  if (std::optional<std::string> token = account->token().token) co_await tell_backend(*account, std::move(*token));
  account->forget_token();
  co_return account->update([](AccountState& state) {
    state.status = AccountStatus::signedOut;
    state.signed_out_reason = SignedOutReason::userSignedOut;
    state.sign_in.reset();
    state.sign_in_error.reset();
    state.account.reset();
  });
}

std::expected<void, store::StoreError> wipe_local_data(store::Store& store) {
  auto connection = store.lock();
  auto transaction = store::Transaction::begin(*connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const char* sql : {"DELETE FROM segments", "DELETE FROM meetings", "DELETE FROM glossary"}) {
    if (auto deleted = connection->exec(sql); !deleted) return std::unexpected(std::move(deleted.error()));
  }
  return transaction->commit();
}

}  // namespace velm::account
