// The background upload of the signed-in user's meetings to the account
// backend, and the signal through which the summary commands wake it.
//
//   auto notifier = std::make_shared<SyncNotifier>();
//   rt.spawn(run_sync_loop(store, account, notifier));   // for the life of the process
//   notifier->notify();                                   // a summary waits for the loop
#pragma once

#include <memory>
#include <optional>

#include "velm/velm-account/account.h"
#include "velm/velm-runtime/channel.h"

namespace velm::store {
class Store;
}

namespace velm::account {

// Holds at most one wake-up: a signal while the loop waits wakes it, one
// while it is busy ends its next wait at once, and several before that
// count as one. Safe from any thread.
class SyncNotifier {
 public:
  struct Wake {};
  SyncNotifier();
  void notify();
  // The loop's end of the signal; only the first call gets it.
  std::optional<runtime::Receiver<Wake>> take_receiver();

 private:
  runtime::Sender<Wake> sender_;
  std::optional<runtime::Receiver<Wake>> receiver_;
};

// Uploads the signed-in user's meetings one pass at a time, 5 s apart
// (longer after failures, never before a delay the backend asked for), and
// brings their summaries back into the store. Never returns.
runtime::Async<void> run_sync_loop(std::shared_ptr<store::Store> store, std::shared_ptr<Account> account,
                                   std::shared_ptr<SyncNotifier> notifier);

}  // namespace velm::account
