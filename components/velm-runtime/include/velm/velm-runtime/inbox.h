// The receiving end of a channel or oneshot as a select-style loop uses it:
// it keeps the source's "still open" flag, and each take hands back an
// item, nothing yet, or the end.
//
//   Inbox control(std::move(control_rx));   // Inbox<Msg>
//   Inbox uplink(std::move(uplink_rx));
//   for (;;) {
//     co_await ready(token.when_cancelled(), control.when_readable(), uplink.when_readable());
//     if (token.is_cancelled()) break;
//     if (auto m = control.take()) { ...; continue; }  // an ended control
//                                                      // channel just stops waking us
//     auto audio = uplink.take();
//     if (audio) { ...; continue; }
//     if (audio.closed()) break;
//   }
//
// Once a take has found the end, `when_readable` never fires again, so an
// ended source drops out of the wait instead of waking it at once forever;
// no conditional expression is needed inside the co_await.
//
// `recv` is the one-source wait with a way out:
//
//   Inbox reply(std::move(reply_rx));       // Inbox<Reply, OneshotReceiver>
//   auto r = co_await reply.recv(stop.when_cancelled(), deadline(due));
//   if (stop.is_cancelled()) ...; else if (r) use(*r); else if (r.closed()) ...; else timed out
//
// Takes never wait and never race each other, so nothing is lost between
// two sources (see wait.h).
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/oneshot.h"
#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

// What a take hands back: an item (true), nothing yet (false, not closed),
// or the end (false, closed: no item now and none will come).
template <class T>
class Take {
 public:
  Take() = default;  // nothing yet
  explicit Take(T item) : item_(std::move(item)) {}
  static Take end() {
    Take t;
    t.closed_ = true;
    return t;
  }

  explicit operator bool() const noexcept { return item_.has_value(); }
  T& operator*() & noexcept { return *item_; }
  T&& operator*() && noexcept { return std::move(*item_); }
  T* operator->() noexcept { return &*item_; }
  bool closed() const noexcept { return closed_; }

 private:
  std::optional<T> item_;
  bool closed_ = false;
};

// `Rx` is `Receiver` (a channel) or `OneshotReceiver`.
template <class T, template <class> class Rx = Receiver>
class Inbox {
 public:
  Inbox() = default;  // already ended
  explicit Inbox(Rx<T> rx) : rx_(std::move(rx)), open_(true) {}
  Inbox(Inbox&& other) noexcept : rx_(std::move(other.rx_)), open_(std::exchange(other.open_, false)) {}
  Inbox& operator=(Inbox&& other) noexcept {
    rx_ = std::move(other.rx_);
    open_ = std::exchange(other.open_, false);
    return *this;
  }

  // False once a take has found the end.
  bool is_open() const noexcept { return open_; }

  // An item or the end may be there; never fires once the end was taken.
  Event when_readable() const {
    if (!open_) return Event();
    if constexpr (requires { rx_.when_readable(); }) {
      return rx_.when_readable();
    } else {
      return rx_.when_ready();
    }
  }

  // How many items wait to be taken; a channel's only.
  std::size_t queued() const
    requires requires(const Rx<T>& rx) { rx.queued(); }
  {
    return open_ ? rx_.queued() : 0;
  }

  // The next item, without waiting.
  Take<T> take() {
    if (!open_) return Take<T>::end();
    auto item = rx_.try_recv();
    if (item) return Take<T>(std::move(*item));
    if (item.error() == RecvError::empty) return {};
    open_ = false;
    return Take<T>::end();
  }

  // Waits for an item or the end, unless one of `abandon` (a cancellation,
  // a deadline) fires first: then nothing, or what came with it.
  template <class... Events>
    requires(sizeof...(Events) < detail::EventList::capacity && (std::is_convertible_v<Events, Event> && ...))
  Async<Take<T>> recv(Events... abandon) {
    for (;;) {
      Take<T> got = take();
      if (got || got.closed()) co_return got;
      const std::size_t woke = co_await ready(when_readable(), Event(abandon)...);
      if (woke != 0) co_return take();
    }
  }

 private:
  Rx<T> rx_;
  bool open_ = false;
};

template <class T>
Inbox(Receiver<T>) -> Inbox<T>;
template <class T>
Inbox(OneshotReceiver<T>) -> Inbox<T, OneshotReceiver>;

}  // namespace velm::runtime
