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
class OneshotCore final : public ReadySource {
 public:
  bool send(T&& value) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    value_.emplace(std::move(value));
    sender_done_ = true;
    waiters_.notify_all();
    return true;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_done_ = true;
    waiters_.notify_all();
  }
  void drop_receiver() {
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    dropped.swap(value_);
    closed_.notify_all();
  }
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (value_) {
      T value = std::move(*value_);
      value_.reset();
      return value;
    }
    return std::unexpected(sender_done_ ? RecvError::closed : RecvError::empty);
  }
  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  // Ready: a value, or the sender gone.
  void attach(Listener& l) noexcept override {
    std::lock_guard lock(mutex_);
    if (sender_done_) {
      l.notify();
    } else {
      waiters_.push(l);
    }
  }
  void detach(Listener& l) noexcept override {
    std::lock_guard lock(mutex_);
    waiters_.erase(l);
  }

  struct Closed final : ReadySource {
    explicit Closed(OneshotCore& c) : core(c) {}
    void attach(Listener& l) noexcept override {
      std::lock_guard lock(core.mutex_);
      if (!core.receiver_alive_) {
        l.notify();
      } else {
        core.closed_.push(l);
      }
    }
    void detach(Listener& l) noexcept override {
      std::lock_guard lock(core.mutex_);
      core.closed_.erase(l);
    }
    OneshotCore& core;
  };
  Closed closed{*this};

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::optional<T> value_;
  bool sender_done_ = false;  // sent or dropped
  bool receiver_alive_ = true;
  ListenerList waiters_;
  ListenerList closed_;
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
  bool is_closed() const { return !core_->receiver_alive(); }
  Event when_closed() const { return Event(core_->closed); }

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
      co_await ready(Event(*core_));
    }
  }

  std::optional<T> blocking_recv() {
    for (;;) {
      auto value = core_->try_recv();
      if (value) return std::move(*value);
      if (value.error() == RecvError::closed) return std::nullopt;
      detail::block_until_ready(*core_);
    }
  }

  Event when_ready() const { return Event(*core_); }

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
