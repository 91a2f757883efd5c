// One value, sent once, from one sender to one receiver.
//
//   auto [tx, rx] = oneshot<Reply>();
//   tx.send(reply);                      // false when the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();   // none: sender dropped
//
// Dropping the sender without sending ends the receiver's wait with none.
// `send` is safe from plain threads; `blocking_recv` serves a plain thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

namespace detail {

template <class T>
class OneshotCore {
 public:
  bool send(T&& value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone.is_set()) return false;
      value_.emplace(std::move(value));
    }
    sender_done.set();
    return true;
  }
  void drop_sender() { sender_done.set(); }
  void drop_receiver() {
    receiver_gone.set();
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    dropped.swap(value_);
  }
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (value_) {
      T value = std::move(*value_);
      value_.reset();
      return value;
    }
    // The value is stored before the sender is marked done.
    return std::unexpected(sender_done.is_set() ? RecvError::closed : RecvError::empty);
  }

  OnceEvent sender_done;    // a value was sent, or the sender is gone
  OnceEvent receiver_gone;

 private:
  std::mutex mutex_;  // guards value_
  std::optional<T> value_;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) noexcept : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender(std::move(other)).swap(*this);
    return *this;
  }
  ~OneshotSender() {
    if (core_) core_->drop_sender();
  }

  // Delivers `value`; false (value dropped) when the receiver is gone. The
  // sender is spent either way.
  bool send(T value) && {
    auto core = std::exchange(core_, nullptr);
    return core->send(std::move(value));
  }
  bool is_closed() const { return core_->receiver_gone.is_set(); }
  Event when_closed() const { return Event(core_->receiver_gone); }

 private:
  void swap(OneshotSender& other) noexcept { std::swap(core_, other.core_); }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) noexcept : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver(std::move(other)).swap(*this);
    return *this;
  }
  ~OneshotReceiver() {
    if (core_) core_->drop_receiver();
  }

  std::expected<T, RecvError> try_recv() { return core_->try_recv(); }

  // The value, or none when the sender was dropped without sending.
  Async<std::optional<T>> recv() {
    for (;;) {
      auto value = core_->try_recv();
      if (value) co_return std::move(*value);
      if (value.error() == RecvError::closed) co_return std::nullopt;
      co_await ready(Event(core_->sender_done));
    }
  }

  std::optional<T> blocking_recv() {
    for (;;) {
      auto value = core_->try_recv();
      if (value) return std::move(*value);
      if (value.error() == RecvError::closed) return std::nullopt;
      detail::block_until_ready(core_->sender_done);
    }
  }

  Event when_ready() const { return Event(core_->sender_done); }

 private:
  void swap(OneshotReceiver& other) noexcept { std::swap(core_, other.core_); }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace velm::runtime
