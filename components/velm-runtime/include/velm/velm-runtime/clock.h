// Injectable time source for the whole program.
//
// Production code takes every "now", every sleep and every timer from a
// `Clock` it was handed (std::shared_ptr), never from std::chrono directly:
//   - `system_clock()` is the steady clock plus the system wall time;
//   - `VirtualClock` is for tests: time stands still until the test calls
//     `advance()`, so timers of seconds or hours run instantly and
//     deterministically.
//
// How virtual time moves. `advance(d)` walks forward deadline by deadline.
// At each deadline it fires the runtime's timers due then (task sleeps,
// deadlines, intervals) and wakes the plain-thread sleepers due then; before
// moving to the next deadline it waits until the program has settled: every
// runtime handler has run, every blocking-pool job has finished, every
// participating plain thread is asleep on the clock again (or has left), and
// no watched socket holds what a peer sent unread (socket_watch.h).
// A worker that sleeps 10 ms per frame therefore runs exactly 6,000 frames
// when a test advances 60 s.
//
// Plain threads take part by holding a `Clock::ThreadScope` for their
// lifetime (construct it on the thread itself, first thing). While it is held,
// the thread counts as busy except while it sleeps on the clock, so a
// participant must block only in `sleep_until`/`sleep_for`, or in
// `join_thread` on another participant: blocking on anything else (a
// condition variable, a socket) would stall `advance`. Blocking-pool jobs
// follow the same rule (runtime.h). Threads without a scope may sleep on a
// virtual clock too; they are woken when their deadline passes, but `advance`
// does not wait for them. The scope costs nothing with the system clock.
//
// Stopping a participant from a thread that holds time (a blocking job, a
// participant): `join_thread(worker)` lends the caller's hold to the worker
// while the caller waits, so time can move on to the worker's next wake-up,
// and the worker hands it back as its scope ends, with no moment in which
// neither counts. A plain `join` would hold time still while the worker
// sleeps until a later instant: `advance` would never return.
//
// `advance` must be called from a thread that is neither a participant nor a
// runtime task (typically the test's own thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

namespace velm::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {
class VirtualTime;
// One claim of a thread on virtual time; claims form a per-thread stack.
struct HeldMark {
  VirtualTime* time;
  const HeldMark* outer;
};
}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time.
  virtual TimePoint now() const noexcept = 0;
  // Wall time, Unix milliseconds.
  virtual std::int64_t unix_ms() const noexcept = 0;
  // Blocks the calling plain thread until `deadline`, or until `stop` is
  // requested: a worker being stopped wakes at once instead of sleeping out
  // its period, which on a virtual clock may never pass. Never call it on a
  // runtime thread: tasks use the runtime's awaitable sleeps instead.
  virtual void sleep_until(TimePoint deadline, std::stop_token stop) = 0;
  void sleep_until(TimePoint deadline) { sleep_until(deadline, {}); }
  void sleep_for(Duration d, std::stop_token stop = {}) { sleep_until(now() + d, std::move(stop)); }

  // Registers the current plain thread as a participant of virtual time
  // (see the file comment). Bound to the thread that constructs it.
  class ThreadScope {
   public:
    explicit ThreadScope(Clock& clock);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

   private:
    detail::HeldMark mark_;
  };

  // The virtual-time machinery behind this clock, or nullptr for a clock that
  // follows real time. For the runtime's own use.
  virtual detail::VirtualTime* virtual_time() noexcept { return nullptr; }
};

// The steady clock and the system wall time; one shared instance.
std::shared_ptr<Clock> system_clock();

// Joins `thread`; when it is a participant of the clock the caller holds,
// the caller's hold passes to it until it leaves (see the file comment).
void join_thread(std::thread& thread);

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t start_unix_ms = 1'700'000'000'000);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  TimePoint now() const noexcept override;
  std::int64_t unix_ms() const noexcept override;
  void sleep_until(TimePoint deadline, std::stop_token stop) override;
  using Clock::sleep_until;

  // Moves time forward by `d`, firing everything due on the way in deadline
  // order and letting the program settle after each (see the file comment).
  // `advance(Duration::zero())` only lets the program settle and fires what
  // is already due.
  void advance(Duration d);

  detail::VirtualTime* virtual_time() noexcept override;

 private:
  std::unique_ptr<detail::VirtualTime> time_;
};

}  // namespace velm::runtime
