// Waiting in tasks: the awaitable type, sleeps, and waiting on several
// sources at once without losing anything.
//
// `Async<T>` is the kit's coroutine type (a Boost.Asio awaitable); every task
// is one. This header is the only one of the kit that pulls in Asio, and only
// the awaitable part of it.
//
// Waiting on several sources. Racing two receives (`a.recv() || b.recv()`)
// loses the message that arrives as the other branch wins. Instead, a loop
// waits for readiness, which consumes nothing, and then takes from the
// sources in its own fixed order with the non-waiting calls. Inboxes
// (inbox.h) keep each source's "still open" flag, so that an ended source
// drops out of the wait by itself:
//
//   for (;;) {
//     co_await ready(token.when_cancelled(), control.when_readable(),
//                    uplink.when_readable(), deadline(next_silence));
//     if (token.is_cancelled()) break;                  // first priority
//     if (auto m = control.take()) { ...; continue; }   // second
//     auto audio = uplink.take();                       // third
//     if (audio) { ...; continue; }
//     if (audio.closed()) break;
//     if (next_silence && clock.now() >= *next_silence) { ... }  // last
//   }
//
// The objects behind the events (channel ends, tokens) must outlive the
// wait; handles held in the waiting coroutine's frame always do.
// `ready` returns when at least one event may be ready (with the position
// of the one that woke it); it may also return spuriously, so the loop
// always checks again. A default-constructed `Event` never fires, which
// switches a source off; `deadline` of an empty optional and the readiness
// of an ended inbox are such events. Sources that are operations rather
// than queues (a socket read) run in a task of their own that forwards
// into a channel.
//
// Abort. A task aborted from outside (JoinHandle::abort, TaskSet::abort_all)
// stops at its next suspension point: the wait it is in (or its next one)
// throws `boost::system::system_error` with `operation_aborted`, which
// unwinds the task and runs its destructors. A task that catches it is
// stopped again at its next wait, so catch-all handlers cannot keep an
// aborted task alive; `is_abort` recognises the exception.
//
// GCC 12: a temporary created by a conversion inside a co_await expression
// (a lambda passed where a std::function-like parameter is expected) is
// destroyed twice, and a conditional expression inside one is miscompiled.
// Name such values before the co_await; the kit's own events need neither
// (an inbox's readiness and `deadline(optional)` switch themselves off).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "velm/velm-runtime/clock.h"

namespace velm::runtime {

template <class T = void>
using Async = boost::asio::awaitable<T>;

namespace detail {

// Someone waiting on a source. `notify` is called with the source's lock
// held; it returns whether the waiter took what was offered (a waiter that
// already finished, for example because another source fired first or the
// task was aborted, declines).
class Listener {
 public:
  virtual bool notify() noexcept = 0;

 protected:
  ~Listener() = default;

 private:
  friend class ListenerList;
  Listener* prev_ = nullptr;
  Listener* next_ = nullptr;
  bool linked_ = false;
};

// Intrusive FIFO of listeners, guarded by its owner's lock.
class ListenerList {
 public:
  void push(Listener& l) noexcept;
  void erase(Listener& l) noexcept;
  bool empty() const noexcept { return head_ == nullptr; }
  // Unlinks the first listener and notifies it; repeats until one accepts.
  // Returns whether one did.
  bool notify_one() noexcept;
  // Unlinks and notifies every listener.
  void notify_all() noexcept;

 private:
  Listener* pop() noexcept;
  Listener* head_ = nullptr;
  Listener* tail_ = nullptr;
};

// Something a task can wait on.
class ReadySource {
 public:
  // Under the source's lock: notifies `l` at once when ready, else links it
  // to be notified when the source may have become ready.
  virtual void attach(Listener& l) noexcept = 0;
  // Unlinks `l` if still linked; after it returns the source no longer
  // touches `l`.
  virtual void detach(Listener& l) noexcept = 0;

 protected:
  ~ReadySource() = default;
};

// A condition that becomes true once and then stays true (a task's end, a
// cancellation, a oneshot's value or its receiver's going): setting it wakes
// every listener. Data written before `set` is visible to whoever then sees
// `is_set`.
class OnceEvent final : public ReadySource {
 public:
  // Sets the condition; true for the one call that did.
  bool set() noexcept;
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  void attach(Listener& l) noexcept override;
  void detach(Listener& l) noexcept override;

 private:
  std::mutex mutex_;  // guards listeners_ and the change of set_
  std::atomic<bool> set_{false};
  ListenerList listeners_;
};

}  // namespace detail

// One thing `ready` waits for: a source's readiness or a moment on the
// runtime's clock. A default-constructed Event never fires.
class Event {
 public:
  Event() = default;
  explicit Event(detail::ReadySource& source) noexcept : source_(&source) {}
  explicit Event(TimePoint at) noexcept : at_(at) {}
  detail::ReadySource* source() const noexcept { return source_; }
  const std::optional<TimePoint>& at() const noexcept { return at_; }

 private:
  detail::ReadySource* source_ = nullptr;
  std::optional<TimePoint> at_;
};

// Fires once the runtime's clock reaches `at`; with no time, never.
inline Event deadline(TimePoint at) noexcept { return Event(at); }
inline Event deadline(const std::optional<TimePoint>& at) noexcept { return at ? Event(*at) : Event(); }

namespace detail {
// The events of one wait, held by value in the waiting coroutine's frame.
struct EventList {
  static constexpr std::size_t capacity = 8;
  std::array<Event, capacity> items{};
  std::size_t size = 0;
};
Async<std::size_t> wait_events(EventList events);
}  // namespace detail

// Waits until one of `events` may be ready (see the file comment) and
// returns the position of the one that woke it. With no event that can
// fire, it waits until the task is aborted.
template <class... Events>
  requires(sizeof...(Events) >= 1 && sizeof...(Events) <= detail::EventList::capacity &&
           (std::is_convertible_v<Events, Event> && ...))
Async<std::size_t> ready(Events... events) {
  return detail::wait_events(detail::EventList{{Event(events)...}, sizeof...(Events)});
}

// Sleeps on the runtime's clock (virtual in tests).
Async<void> sleep_until(TimePoint at);
Async<void> sleep_for(Duration d);

// The clock of the runtime the calling task runs on.
Async<std::shared_ptr<Clock>> current_clock();

// Blocks a plain thread (never a task) until `source` may be ready.
namespace detail {
void block_until_ready(ReadySource& source);
}

// Whether `e` is the exception that unwinds an aborted task.
bool is_abort(const std::exception_ptr& e) noexcept;

}  // namespace velm::runtime
