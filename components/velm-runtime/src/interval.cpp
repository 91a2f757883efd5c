/*
 * Hands out ticks one period apart, the first due at creation; `poll` and `tick` both move the
 * schedule on through `advance`.
 */
#include "velm/velm-runtime/interval.h"

#include <algorithm>

namespace velm::runtime {

// The minimum period of 1 keeps the remainder in `advance` from dividing by zero.
Interval::Interval(std::shared_ptr<Clock> clock, Duration period, MissedTicks missed)
    : clock_(std::move(clock)), period_(std::max(period, Duration(1))), missed_(missed), next_(clock_->now()) {}

void Interval::advance(TimePoint now) noexcept {
  const TimePoint due = next_;
  next_ = due + period_;
  // With period 10, due 0 and now 25, the next tick is 25 + (10 - 5) = 30.
  if (missed_ == MissedTicks::skip && next_ <= now) {
    // The first tick of the original schedule that is still ahead.
    next_ = now + (period_ - (now - due) % period_);
  }
}

bool Interval::poll() {
  const TimePoint now = clock_->now();
  if (now < next_) return false;
  advance(now);
  return true;
}

Async<TimePoint> Interval::tick() {
  const TimePoint due = next_;
  co_await sleep_until(due);
  advance(clock_->now());
  co_return due;
}

}  // namespace velm::runtime
