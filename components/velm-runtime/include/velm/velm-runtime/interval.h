// A periodic schedule on a clock. The first tick is due at once.
//
// When ticks are late (the loop was busy longer than a period):
//   - MissedTicks::skip: the missed ticks are dropped; the next tick is the
//     next one of the original schedule after now (a 20 ms pump never runs
//     twice in a row to catch up);
//   - MissedTicks::burst: the missed ticks fire at once, one after the
//     other, until the schedule is caught up.
//
//   Interval iv(clock, 20ms, MissedTicks::skip);
//   for (;;) { co_await iv.tick(); pump(); }
// or in a select-style loop: `ready(..., iv.when_due())`, then `iv.poll()`.
#pragma once

#include <memory>

#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

enum class MissedTicks { skip, burst };

class Interval {
 public:
  // `period` must be positive.
  Interval(std::shared_ptr<Clock> clock, Duration period, MissedTicks missed);

  // When the next tick is due.
  TimePoint next() const noexcept { return next_; }
  // Takes the tick if it is due now; returns whether it did.
  bool poll();
  // Waits for the next tick and takes it; returns the instant it was due.
  Async<TimePoint> tick();
  Event when_due() const noexcept { return deadline(next_); }

 private:
  void advance(TimePoint now) noexcept;

  std::shared_ptr<Clock> clock_;
  Duration period_;
  MissedTicks missed_;
  TimePoint next_;
};

}  // namespace velm::runtime
