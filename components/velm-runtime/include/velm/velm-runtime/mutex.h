// An asynchronous mutex that may be held across awaits. Waiters get the
// lock strictly in arrival order (FIFO); a waiter aborted while queued
// leaves the queue without ever owning the lock.
//
//   AsyncMutex<std::optional<Session>> slot;
//   auto guard = co_await slot.lock();     // released when `guard` goes
//   (*guard) = start();
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

namespace detail {

class MutexCore final : public ReadySource {
 public:
  bool try_lock() noexcept;
  void unlock() noexcept;
  Async<void> lock();

  // Notifies a listener only when it is handed the lock.
  void attach(Listener& l) noexcept override;
  void detach(Listener& l) noexcept override;

 private:
  std::mutex mutex_;  // guards locked_ and waiters_
  bool locked_ = false;
  ListenerList waiters_;
};

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->core_.unlock();
    }
    T& operator*() const noexcept { return mutex_->value_; }
    T* operator->() const noexcept { return &mutex_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Async<Guard> lock() {
    co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::MutexCore core_;
  T value_;
};

}  // namespace velm::runtime
