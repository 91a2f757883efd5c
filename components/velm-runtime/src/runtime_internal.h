// Asio-side internals of the runtime: the executor every task runs on and the
// runtime context that tasks find through their executor.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/runtime.h"
#include "virtual_time.h"

namespace velm::runtime::detail {

namespace asio = boost::asio;

// A function queued on a counting executor: it holds one unit of virtual
// time from the moment it is queued until it has run (or is dropped unrun),
// so that VirtualClock::advance waits for it.
template <class F>
class Counted {
 public:
  Counted(F f, VirtualTime* time) : f_(std::move(f)), time_(time) {}
  Counted(Counted&& other) noexcept : f_(std::move(other.f_)), time_(std::exchange(other.time_, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (time_ != nullptr) time_->release();
  }
  void operator()() {
    VirtualTime::Mark mark(time_);
    f_();
  }

 private:
  F f_;
  VirtualTime* time_;
};

// The runtime's io_context, carrying what a task reaches through its
// executor: the runtime, its clock and its blocking pool. Executors find
// the virtual time here instead of storing it, which keeps them within
// Asio's small-object buffer (24 bytes): any_io_executor then holds them
// inline, without a reference-counted heap copy.
class RuntimeContext : public asio::io_context {
 public:
  RuntimeContext(int concurrency_hint, Runtime& runtime, std::shared_ptr<Clock> clock,
                 asio::thread_pool& blocking)
      : io_context(concurrency_hint),
        runtime(runtime),
        clock(std::move(clock)),
        time(this->clock->virtual_time()),
        blocking(blocking) {}

  Runtime& runtime;
  const std::shared_ptr<Clock> clock;
  VirtualTime* const time;  // null with a real clock
  asio::thread_pool& blocking;
};

// The runtime of a task's executor. Every executor of the kit's tasks
// belongs to a RuntimeContext.
inline RuntimeContext& context_of(const asio::any_io_executor& ex) {
  return static_cast<RuntimeContext&>(asio::query(ex, asio::execution::context));
}

// Wraps a strand of a RuntimeContext so that, under a virtual clock, every
// function it runs counts as activity. With a real clock it only forwards.
template <class Inner>
class CountingExecutor {
 public:
  explicit CountingExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    VirtualTime* time = static_cast<RuntimeContext&>(asio::query(inner_, asio::execution::context)).time;
    if (time == nullptr) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    time->hold();
    inner_.execute(Counted<std::decay_t<F>>(std::forward<F>(f), time));
  }

  template <class P>
    requires asio::can_query<const Inner&, P>::value
  decltype(auto) query(const P& p) const noexcept(asio::is_nothrow_query<const Inner&, P>::value) {
    return asio::query(inner_, p);
  }

  template <class P>
    requires asio::can_require<const Inner&, P>::value
  auto require(const P& p) const {
    using Next = std::decay_t<decltype(asio::require(inner_, p))>;
    return CountingExecutor<Next>(asio::require(inner_, p));
  }

  template <class P>
    requires asio::can_prefer<const Inner&, P>::value
  auto prefer(const P& p) const {
    using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
    return CountingExecutor<Next>(asio::prefer(inner_, p));
  }

  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }

 private:
  Inner inner_;
};

}  // namespace velm::runtime::detail
