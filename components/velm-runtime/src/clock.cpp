/*
 * Supplies real and virtual time behind one Clock interface. Virtual time moves only in `advance`,
 * which steps from deadline to deadline and, before each step, waits until `busy_` is zero and no
 * watched socket is ready. Threads and queued work hold units of `busy_`; marks chained through
 * `tls_marks` tell a thread how many it holds, so that a sleep can give them up and its waker can
 * restore them. `mutex_` guards the timers, sleepers, participants and watched sockets, while
 * `busy_` is atomic and can also change without it.
 */
#include "velm/velm-runtime/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "virtual_time.h"

namespace velm::runtime {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const noexcept override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_ms() const noexcept override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_until(TimePoint deadline, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_until(deadline);
      return;
    }
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait_until(lock, stop, deadline, [] { return false; });
  }
  using Clock::sleep_until;
};

// Innermost claim of the current thread on any virtual clock.
thread_local const detail::HeldMark* tls_marks = nullptr;

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// With a real clock the mark keeps its null time and is not linked, so the destructor skips it
// too. Scopes must end on the thread that opened them, innermost first, because marks form a
// per-thread stack.
Clock::ThreadScope::ThreadScope(Clock& clock) : mark_{nullptr, nullptr} {
  if (auto* time = clock.virtual_time()) {
    time->enter();
    detail::VirtualTime::push_mark(mark_, time);
  }
}

Clock::ThreadScope::~ThreadScope() {
  if (auto* time = mark_.time) {
    detail::VirtualTime::pop_mark(mark_);
    time->leave();
  }
}

// Lends out the units this thread holds on its innermost virtual clock before blocking. Held
// through the join, they would keep `busy_` above zero, and `advance` could never wake a joined
// thread that sleeps on that clock.
void join_thread(std::thread& thread) {
  detail::VirtualTime* time = nullptr;
  for (const detail::HeldMark* m = tls_marks; m != nullptr && time == nullptr; m = m->outer) time = m->time;
  // While lent, the caller's units count for the thread it waits for; they
  // come back at that thread's leave, before the join returns.
  if (time != nullptr) (void)time->lend_until_leaves(thread.get_id(), time->units_held_by_this_thread());
  thread.join();
}

VirtualClock::VirtualClock(std::int64_t start_unix_ms)
    : time_(std::make_unique<detail::VirtualTime>(start_unix_ms)) {}
VirtualClock::~VirtualClock() = default;
TimePoint VirtualClock::now() const noexcept { return time_->now(); }
std::int64_t VirtualClock::unix_ms() const noexcept { return time_->unix_ms(); }
void VirtualClock::sleep_until(TimePoint deadline, std::stop_token stop) { time_->sleep_until(deadline, std::move(stop)); }
void VirtualClock::advance(Duration d) { time_->advance(d); }
detail::VirtualTime* VirtualClock::virtual_time() noexcept { return time_.get(); }

namespace detail {

// Virtual time starts an hour past the epoch so that "now minus a while"
// stays a plain positive time point in tests.
VirtualTime::VirtualTime(std::int64_t start_unix_ms)
    : start_unix_ms_(start_unix_ms),
      start_(TimePoint(std::chrono::hours(1))),
      now_(start_.time_since_epoch().count()) {}

std::int64_t VirtualTime::unix_ms() const noexcept {
  return start_unix_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count();
}

void VirtualTime::release() noexcept {
  if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taking the lock orders this notification after a waiter's check.
    std::lock_guard lock(mutex_);
    settled_.notify_all();
  }
}

// Needs `mutex_` held, unlike `release`: the lock puts the notification after a waiter's check.
void VirtualTime::add_busy(long units) noexcept {
  if (busy_.fetch_add(units, std::memory_order_acq_rel) + units == 0) settled_.notify_all();
}

void VirtualTime::enter() {
  std::lock_guard lock(mutex_);
  ++participants_[std::this_thread::get_id()].scopes;
  add_busy(1);
}

void VirtualTime::leave() {
  std::lock_guard lock(mutex_);
  const auto it = participants_.find(std::this_thread::get_id());
  int lent = 0;
  if (--it->second.scopes == 0) {
    lent = it->second.lent;
    participants_.erase(it);
  }
  // Lent units return in the same step as this scope's own unit goes. With 1 unit lent, 1 - 1 = 0
  // leaves the count unchanged: it passes from this thread to the joining one without touching
  // zero.
  add_busy(lent - 1);
}

bool VirtualTime::lend_until_leaves(std::thread::id id, int units) {
  std::lock_guard lock(mutex_);
  const auto it = participants_.find(id);
  if (it == participants_.end() || units == 0) return false;
  it->second.lent += units;
  add_busy(-units);
  return true;
}

void VirtualTime::watch(int fd, short events) {
  std::lock_guard lock(mutex_);
  watched_.push_back(pollfd{fd, events, 0});
}

void VirtualTime::unwatch(int fd, short events) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(watched_.begin(), watched_.end(),
                               [&](const pollfd& p) { return p.fd == fd && p.events == events; });
  if (it != watched_.end()) watched_.erase(it);
  settled_.notify_all();  // `advance` may have waited for this socket only
}

bool VirtualTime::watched_socket_ready() {
  if (watched_.empty()) return false;
  if (::poll(watched_.data(), watched_.size(), 0) <= 0) return false;
  // A closed descriptor has nothing to deliver.
  return std::any_of(watched_.begin(), watched_.end(), [](const pollfd& p) { return (p.revents & ~POLLNVAL) != 0; });
}

void VirtualTime::push_mark(HeldMark& mark, VirtualTime* time) noexcept {
  mark.time = time;
  mark.outer = tls_marks;
  tls_marks = &mark;
}

void VirtualTime::pop_mark(const HeldMark& mark) noexcept { tls_marks = mark.outer; }

VirtualTime::Mark::Mark(VirtualTime* time) noexcept : mark_{nullptr, nullptr} { push_mark(mark_, time); }
VirtualTime::Mark::~Mark() { pop_mark(mark_); }

int VirtualTime::units_held_by_this_thread() const noexcept {
  int units = 0;
  for (const HeldMark* m = tls_marks; m != nullptr; m = m->outer) {
    units += m->time == this ? 1 : 0;
  }
  return units;
}

void VirtualTime::sleep_until(TimePoint deadline, std::stop_token stop) {
  Sleeper sleeper{.units = units_held_by_this_thread()};
  {
    const std::lock_guard lock(mutex_);
    if (deadline <= now() || stop.stop_requested()) return;
    sleepers_.emplace(deadline, &sleeper);
    // Giving up every unit this thread holds lets the count reach zero while it sleeps: with 2
    // nested scopes `busy_` drops by 2, and the waker adds 2 back.
    if (sleeper.units > 0 && busy_.fetch_sub(sleeper.units, std::memory_order_acq_rel) == sleeper.units) {
      settled_.notify_all();
    }
  }
  // Registered without the lock: it runs at once when the stop came first.
  const std::stop_callback cut_short(stop, [&] { wake_early(deadline, sleeper); });
  // The waker hands the units back before waking us, so `advance` cannot
  // move on before this thread has run and slept again.
  std::unique_lock lock(mutex_);
  // `lock` is declared after `cut_short` and so is released first. The callback's destructor waits
  // for a `wake_early` running on another thread, which needs this mutex; the other order could
  // deadlock.
  sleeper.cv.wait(lock, [&] { return sleeper.woken; });
}

void VirtualTime::wake_early(TimePoint deadline, Sleeper& sleeper) {
  const std::lock_guard lock(mutex_);
  // `advance` may have woken this sleeper first; adding its units twice would leave the clock
  // unsettled for good.
  if (sleeper.woken) return;
  const auto [first, last] = sleepers_.equal_range(deadline);
  const auto entry = std::find_if(first, last, [&](const auto& e) { return e.second == &sleeper; });
  if (entry != last) sleepers_.erase(entry);
  busy_.fetch_add(sleeper.units, std::memory_order_relaxed);
  sleeper.woken = true;
  sleeper.cv.notify_one();
}

void VirtualTime::wait_settled(std::unique_lock<std::mutex>& lock) {
  // A ready watched socket has a completion coming, whose handler the
  // runtime counts: its release wakes this wait again.
  settled_.wait(lock, [&] { return busy_.load(std::memory_order_acquire) == 0 && !watched_socket_ready(); });
}

// The caller must hold no units of this clock, or the wait for zero cannot end. From 10 s with `d`
// = 5 s and deadlines at 12, 14 and 20, time stops at 12 and 14 and ends at 15. Settling before
// each step lets work woken at 12 add a deadline at 13 and still have it met in turn.
void VirtualTime::advance(Duration d) {
  std::lock_guard serial(advance_mutex_);
  const TimePoint target = now() + d;
  std::unique_lock lock(mutex_);
  std::vector<std::function<void()>> due;
  for (;;) {
    wait_settled(lock);
    TimePoint next = TimePoint::max();
    if (!timers_.empty()) next = timers_.begin()->first.deadline;
    if (!sleepers_.empty()) next = std::min(next, sleepers_.begin()->first);
    if (next > target) break;
    // A deadline may already lie in the past; it is served now, without moving time back.
    if (next > now()) now_.store(next.time_since_epoch().count(), std::memory_order_release);

    while (!timers_.empty() && timers_.begin()->first.deadline <= next) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    while (!sleepers_.empty() && sleepers_.begin()->first <= next) {
      Sleeper* sleeper = sleepers_.begin()->second;
      sleepers_.erase(sleepers_.begin());
      busy_.fetch_add(sleeper->units, std::memory_order_relaxed);
      sleeper->woken = true;
      sleeper->cv.notify_one();
    }
    if (due.empty()) continue;
    hold();  // keeps the clock unsettled until every due timer has fired
    // Timers fire unlocked so that they can call `schedule` or `cancel`. An entry in `due` has
    // already left `timers_`, so cancelling it returns false.
    lock.unlock();
    for (auto& fire : due) fire();
    due.clear();
    lock.lock();
    // Not `release`, which would lock `mutex_` again. No notification is needed either, as this
    // thread checks the count next.
    busy_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (target > now()) now_.store(target.time_since_epoch().count(), std::memory_order_release);
}

VirtualTime::TimerId VirtualTime::schedule(TimePoint deadline, std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  // The sequence number keeps ids with equal deadlines apart, so `cancel` removes one timer and
  // not its neighbours.
  TimerId id{deadline, next_seq_++};
  timers_.emplace(id, std::move(fire));
  return id;
}

bool VirtualTime::cancel(const TimerId& id) {
  std::lock_guard lock(mutex_);
  return timers_.erase(id) == 1;
}

}  // namespace detail
}  // namespace velm::runtime
