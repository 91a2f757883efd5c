#include "velm/velm-runtime/mutex.h"

namespace velm::runtime::detail {

bool MutexCore::try_lock() noexcept {
  std::lock_guard lock(mutex_);
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

void MutexCore::unlock() noexcept {
  std::lock_guard lock(mutex_);
  // Hand over to the first waiter still waiting; the lock never goes free
  // in between, so nobody can barge ahead of the queue.
  if (!waiters_.notify_one()) locked_ = false;
}

Async<void> MutexCore::lock() {
  if (try_lock()) co_return;
  // `ready` returns only once this task has been handed the lock (or throws
  // when the task is aborted before that).
  co_await ready(Event(*this));
}

void MutexCore::attach(Listener& l) noexcept {
  std::lock_guard lock(mutex_);
  if (!locked_ && waiters_.empty()) {
    if (l.notify()) locked_ = true;
  } else {
    waiters_.push(l);
  }
}

void MutexCore::detach(Listener& l) noexcept {
  std::lock_guard lock(mutex_);
  waiters_.erase(l);
}

}  // namespace velm::runtime::detail
