// Multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = channel<Msg>(16);      // bounded: try_send never waits,
//                                          // send waits for room
//   auto [utx, urx] = unbounded_channel<Msg>();
//
// Ends are handles. Senders are copyable; the channel ends for the receiver
// once the last sender is gone and the queue is drained. Dropping the
// receiver closes the channel: queued items are destroyed and every send
// fails with `closed`. `try_send` is safe from plain threads and never
// blocks them beyond a short lock (on an unbounded channel it never fails
// for want of room); `blocking_recv` serves a plain receiving thread. A
// receiver that finds the queue empty spins for a few microseconds before
// it suspends, since a producer on another thread usually delivers sooner
// than a wake-up through the runtime would take.
//
// For select-style loops each end offers readiness events (see wait.h):
// `when_readable` (an item or the end of the channel), `when_writable`
// (room, or the receiver gone) and `when_closed` (the receiver gone).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

enum class SendError {
  full,       // bounded channel without room (try_send only)
  closed,     // the receiver is gone
  abandoned,  // the abandon event of `send` fired first
};

enum class RecvError {
  empty,   // nothing queued yet
  closed,  // nothing queued and every sender is gone
};

namespace detail {

// The channel's lock: held for a few dozen instructions, so a contender
// spins briefly before sleeping on the futex (std::mutex would sleep at
// once, and a system call per hand-off costs more than the hand-off).
class ShortMutex {
 public:
  void lock() noexcept {
    for (int spin = 0; spin < 100; ++spin) {
      int expected = 0;
      if (state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // 2: locked, and someone may be asleep waiting.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<int> state_{0};  // 0 free, 1 locked, 2 locked with sleepers
};

template <class T>
class ChannelCore {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  std::expected<void, SendError> try_send(T&& value) {
    std::lock_guard lock(mutex_);
    if (receiver_gone.is_set()) return std::unexpected(SendError::closed);
    if (queue_.size() >= capacity_) return std::unexpected(SendError::full);
    queue_.push_back(std::move(value));
    empty_hint_.store(false, std::memory_order_relaxed);
    readers_.notify_all();
    return {};
  }

  // Spins briefly while the queue is empty and senders remain: a producer
  // on another thread usually delivers within microseconds, which is far
  // cheaper than suspending and being woken through the runtime.
  void spin_while_empty() const noexcept {
    for (int i = 0; i < 200; ++i) {
      if (!empty_hint_.load(std::memory_order_relaxed)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      empty_hint_.store(senders_ != 0, std::memory_order_relaxed);
      return std::unexpected(senders_ == 0 ? RecvError::closed : RecvError::empty);
    }
    T value = std::move(queue_.front());
    queue_.pop_front();
    if (!writers_.empty()) writers_.notify_all();
    return value;
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      empty_hint_.store(false, std::memory_order_relaxed);
      readers_.notify_all();
    }
  }
  void drop_receiver() {
    // Set before the queue is emptied under the lock: a send that still
    // got in is dropped with the rest.
    receiver_gone.set();
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    writers_.notify_all();
  }

  // Readiness sources, one per condition.
  struct Readable final : ReadySource {
    explicit Readable(ChannelCore& c) : core(c) {}
    void attach(Listener& l) noexcept override {
      std::lock_guard lock(core.mutex_);
      if (!core.queue_.empty() || core.senders_ == 0) {
        l.notify();
      } else {
        core.readers_.push(l);
      }
    }
    void detach(Listener& l) noexcept override {
      std::lock_guard lock(core.mutex_);
      core.readers_.erase(l);
    }
    ChannelCore& core;
  };
  struct Writable final : ReadySource {
    explicit Writable(ChannelCore& c) : core(c) {}
    void attach(Listener& l) noexcept override {
      std::lock_guard lock(core.mutex_);
      if (core.queue_.size() < core.capacity_ || core.receiver_gone.is_set()) {
        l.notify();
      } else {
        core.writers_.push(l);
      }
    }
    void detach(Listener& l) noexcept override {
      std::lock_guard lock(core.mutex_);
      core.writers_.erase(l);
    }
    ChannelCore& core;
  };
  Readable readable{*this};
  Writable writable{*this};
  OnceEvent receiver_gone;

 private:
  mutable ShortMutex mutex_;  // guards everything below
  const std::size_t capacity_;
  std::deque<T> queue_;
  std::size_t senders_ = 1;
  ListenerList readers_;  // the receiver, waiting for an item or the end
  ListenerList writers_;  // senders waiting for room
  // Lock-free hint for the receiver's spin: false once an item or the end
  // of the channel may be there. Only a hint; the queue decides.
  std::atomic<bool> empty_hint_{false};
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) noexcept : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  // Queues `value` if there is room now; never waits.
  std::expected<void, SendError> try_send(T value) const { return core_->try_send(std::move(value)); }
  // The same, but a value that is not queued stays with the caller, who may
  // still have to hand it on.
  std::expected<void, SendError> try_send_or_keep(T& value) const { return core_->try_send(std::move(value)); }

  // Waits for room, unless `abandon` (a cancellation, a deadline) fires first.
  // The value is dropped when it is not sent.
  Async<std::expected<void, SendError>> send(T value, Event abandon = {}) const {
    for (;;) {
      auto sent = core_->try_send(std::move(value));
      if (sent || sent.error() == SendError::closed) co_return sent;
      if (co_await ready(Event(core_->writable), abandon) == 1) {
        // Room that came with the abandon event still counts.
        sent = core_->try_send(std::move(value));
        co_return sent ? sent : std::unexpected(sent.error() == SendError::closed ? SendError::closed
                                                                                 : SendError::abandoned);
      }
    }
  }

  // True once the receiver is gone.
  bool is_closed() const { return core_->receiver_gone.is_set(); }
  Event when_closed() const { return Event(core_->receiver_gone); }
  Event when_writable() const { return Event(core_->writable); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) noexcept : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver(std::move(other)).swap(*this);
    return *this;
  }
  ~Receiver() {
    if (core_) core_->drop_receiver();
  }

  std::expected<T, RecvError> try_recv() { return core_->try_recv(); }

  // The next item, or none once every sender is gone and the queue is empty.
  Async<std::optional<T>> recv() {
    for (;;) {
      auto item = core_->try_recv();
      if (item) co_return std::move(*item);
      if (item.error() == RecvError::closed) co_return std::nullopt;
      core_->spin_while_empty();
      if (item = core_->try_recv(); item) co_return std::move(*item);
      co_await ready(Event(core_->readable));
    }
  }

  // `recv` for a plain thread: blocks it until an item or the end.
  std::optional<T> blocking_recv() {
    for (;;) {
      auto item = core_->try_recv();
      if (item) return std::move(*item);
      if (item.error() == RecvError::closed) return std::nullopt;
      core_->spin_while_empty();
      if (item = core_->try_recv(); item) return std::move(*item);
      detail::block_until_ready(core_->readable);
    }
  }

  Event when_readable() const { return Event(core_->readable); }
  // How many items wait to be received, at the moment of the call.
  std::size_t queued() const { return core_->queued(); }

 private:
  void swap(Receiver& other) noexcept { std::swap(core_, other.core_); }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A bounded channel; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace velm::runtime
