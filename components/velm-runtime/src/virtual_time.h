// The machinery behind VirtualClock, shared with the runtime's timers,
// handlers and blocking jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>

#include "velm/velm-runtime/clock.h"

namespace velm::runtime::detail {

class VirtualTime {
 public:
  explicit VirtualTime(std::int64_t start_unix_ms);

  TimePoint now() const noexcept { return TimePoint(Duration(now_.load(std::memory_order_acquire))); }
  std::int64_t unix_ms() const noexcept;
  void sleep_until(TimePoint deadline, std::stop_token stop);
  void advance(Duration d);

  // Activity units: work that `advance` waits for before moving on.
  void hold() noexcept { busy_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

  // Participant threads (Clock::ThreadScope): each holds one unit while it
  // is not asleep on the clock.
  void enter();
  void leave();
  // Hands `units` held by the calling thread to participant `id` until it
  // leaves, which hands them back; false (nothing lent) when `id` is not a
  // participant.
  bool lend_until_leaves(std::thread::id id, int units);
  // The units the calling thread holds on this clock.
  int units_held_by_this_thread() const noexcept;

  // Sockets that count as busy while ready (see SocketWatch).
  void watch(int fd, short events);
  void unwatch(int fd, short events);

  // Marks the current thread as holding one unit (taken by the caller) for
  // the mark's lifetime, so that a sleep on this clock hands it back.
  class Mark {
   public:
    explicit Mark(VirtualTime* time) noexcept;
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    HeldMark mark_;
  };
  static void push_mark(HeldMark& mark, VirtualTime* time) noexcept;
  static void pop_mark(const HeldMark& mark) noexcept;

  // One-shot timers. `fire` runs on the advancing thread, without the lock,
  // while the clock counts one unit for it; it must not throw.
  struct TimerId {
    TimePoint deadline;
    std::uint64_t seq;
    auto operator<=>(const TimerId&) const = default;
  };
  TimerId schedule(TimePoint deadline, std::function<void()> fire);
  // True when the timer was removed before firing.
  bool cancel(const TimerId& id);

 private:
  struct Sleeper {
    int units;
    bool woken = false;
    std::condition_variable cv{};
  };

  // A sleeper whose stop was requested wakes as if its deadline had come.
  void wake_early(TimePoint deadline, Sleeper& sleeper);
  void add_busy(long units) noexcept;  // with mutex_ held
  bool watched_socket_ready();          // with mutex_ held
  void wait_settled(std::unique_lock<std::mutex>& lock);

  const std::int64_t start_unix_ms_;
  const TimePoint start_;
  std::atomic<Duration::rep> now_;
  std::atomic<long> busy_{0};

  std::mutex advance_mutex_;  // one advance at a time
  std::mutex mutex_;          // guards everything below
  std::condition_variable settled_;
  std::multimap<TimePoint, Sleeper*> sleepers_;
  std::map<TimerId, std::function<void()>> timers_;
  std::uint64_t next_seq_ = 0;
  struct Participant {
    int scopes = 0;  // nested ThreadScopes of the thread
    int lent = 0;    // units of a joining thread, handed back at the leave
  };
  std::unordered_map<std::thread::id, Participant> participants_;
  std::vector<pollfd> watched_;  // one entry per watch
};

}  // namespace velm::runtime::detail
