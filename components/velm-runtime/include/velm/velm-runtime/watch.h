// A watch cell: one writer, any number of readers, each seeing the latest
// value. The version moves only when a sent value differs from the current
// one, so readers wake only on real changes.
//
//   auto [tx, rx] = watch(Mode::idle);
//   tx.send(Mode::live);
//   if (co_await rx.changed()) use(rx.borrow_and_update());  // false: sender gone
//
// Receivers are copyable (a copy starts with the same seen version);
// `subscribe` on the sender makes a receiver that has seen the current value.
// `when_changed` is the readiness event for select-style loops: an unseen
// change, or the sender gone.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

namespace detail {

template <class T>
class WatchCore {
 public:
  explicit WatchCore(T initial) : value_(std::move(initial)) {}

  std::mutex mutex;  // guards everything below
  T value_;
  std::uint64_t version = 0;
  bool sender_alive = true;
  ListenerList waiters;
};

}  // namespace detail

template <std::equality_comparable T>
class WatchReceiver final : public detail::ReadySource {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen) noexcept
      : core_(std::move(core)), seen_(seen) {}
  WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    core_ = other.core_;
    seen_ = other.seen_;
    return *this;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value_;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value_;
  }
  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }
  bool sender_alive() const {
    std::lock_guard lock(core_->mutex);
    return core_->sender_alive;
  }

  // Waits for a value not seen yet and marks it seen: true. False when the
  // sender is gone and nothing unseen is left.
  Async<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->version != seen_) {
          seen_ = core_->version;
          co_return true;
        }
        if (!core_->sender_alive) co_return false;
      }
      co_await ready(Event(*this));
    }
  }

  Event when_changed() { return Event(*this); }

  void attach(detail::Listener& l) noexcept override {
    std::lock_guard lock(core_->mutex);
    if (core_->version != seen_ || !core_->sender_alive) {
      l.notify();
    } else {
      core_->waiters.push(l);
    }
  }
  void detach(detail::Listener& l) noexcept override {
    std::lock_guard lock(core_->mutex);
    core_->waiters.erase(l);
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_;
};

template <std::equality_comparable T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) noexcept : core_(std::move(core)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender(std::move(other)).swap(*this);
    return *this;
  }
  ~WatchSender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->sender_alive = false;
    core_->waiters.notify_all();
  }

  // Stores `value`; bumps the version and wakes the readers only when it
  // differs from the current value. Returns whether it did.
  bool send(T value) {
    std::lock_guard lock(core_->mutex);
    if (core_->value_ == value) return false;
    core_->value_ = std::move(value);
    ++core_->version;
    core_->waiters.notify_all();
    return true;
  }
  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value_;
  }
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(core_->mutex);
    return WatchReceiver<T>(core_, core_->version);
  }

 private:
  void swap(WatchSender& other) noexcept { std::swap(core_, other.core_); }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// A new cell holding `initial`; the receiver has seen it.
template <std::equality_comparable T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace velm::runtime
