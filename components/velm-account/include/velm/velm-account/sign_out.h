// Signing this device out, and deleting the local history with it.
#pragma once

#include <expected>
#include <memory>

#include "velm/velm-account/account.h"
#include "velm/velm-store/error.h"

namespace velm::store {
class Store;
}

namespace velm::account {

// The account's part of "sign_out": ends a pending browser sign-in, tells
// the backend while a token is held
// (a request that cannot be sent, or an answer other than 2xx or 401, is
// logged and does not stop the sign-out), forgets the token, and shows the
// view signed out by the user.
runtime::Async<AccountState> sign_out_account(std::shared_ptr<Account> account);

// Deletes every meeting, segment and glossary term in one transaction;
// settings stay. On failure nothing is deleted.
std::expected<void, store::StoreError> wipe_local_data(store::Store& store);

}  // namespace velm::account
