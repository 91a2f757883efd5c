#include "velm/velm-runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stop_token>
#include <thread>
#include <vector>

namespace velm::runtime {
namespace {

using namespace std::chrono_literals;

// A plain worker that sleeps one period per frame on the clock, the way the
// audio workers do, and records the virtual time of every frame.
class FrameWorker {
 public:
  FrameWorker(std::shared_ptr<VirtualClock> clock, Duration period, int max_frames = -1)
      : clock_(std::move(clock)), period_(period) {
    std::latch registered(1);
    thread_ = std::thread([this, period, max_frames, &registered] {
      Clock::ThreadScope scope(*clock_);
      registered.count_down();
      TimePoint next = clock_->now();
      while (!stop_.load() && max_frames != 0 && frames_.size() != static_cast<std::size_t>(max_frames)) {
        next += period;
        clock_->sleep_until(next);
        frames_.push_back(clock_->now());
      }
      finished_.store(true);
    });
    registered.wait();
  }
  ~FrameWorker() {
    stop_.store(true);
    // Wake the worker one last time so that it notices the stop flag.
    while (!finished_.load()) clock_->advance(period_);
    thread_.join();
  }
  // Only read between advances: the worker is asleep then.
  const std::vector<TimePoint>& frames() const { return frames_; }

 private:
  std::shared_ptr<VirtualClock> clock_;
  Duration period_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::vector<TimePoint> frames_;
  std::thread thread_;
};

TEST(VirtualClock, TimeMovesOnlyWhenAdvanced) {
  VirtualClock clock(1'000);
  const TimePoint t0 = clock.now();
  EXPECT_EQ(clock.unix_ms(), 1'000);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_EQ(clock.unix_ms(), 2'500);
  clock.advance(6h);
  EXPECT_EQ(clock.now() - t0, 6h + 1500ms);
  EXPECT_EQ(clock.unix_ms(), 2'500 + 6 * 3'600'000);
}

TEST(VirtualClock, ParticipantRunsExactlyOneFramePerPeriod) {
  auto clock = std::make_shared<VirtualClock>();
  const TimePoint t0 = clock->now();
  FrameWorker fast(clock, 10ms);
  FrameWorker slow(clock, 25ms);
  clock->advance(60s);
  ASSERT_EQ(fast.frames().size(), 6'000u);
  ASSERT_EQ(slow.frames().size(), 2'400u);
  // Each frame saw exactly its own deadline: time never ran ahead of a
  // participant that had not slept again yet.
  for (std::size_t i = 0; i < fast.frames().size(); ++i) ASSERT_EQ(fast.frames()[i] - t0, 10ms * (i + 1));
  for (std::size_t i = 0; i < slow.frames().size(); ++i) ASSERT_EQ(slow.frames()[i] - t0, 25ms * (i + 1));
  clock->advance(5ms);
  EXPECT_EQ(fast.frames().size(), 6'000u);
  clock->advance(5ms);
  EXPECT_EQ(fast.frames().size(), 6'001u);
}

TEST(VirtualClock, ParticipantThatLeavesNoLongerHoldsTimeBack) {
  auto clock = std::make_shared<VirtualClock>();
  {
    FrameWorker worker(clock, 1s, 3);
    clock->advance(10s);  // would hang if the finished worker still counted
    EXPECT_EQ(worker.frames().size(), 3u);
  }
  clock->advance(1s);
}

TEST(VirtualClock, NonParticipantSleeperIsWokenWhenItsDeadlinePasses) {
  VirtualClock clock;
  const TimePoint deadline = clock.now() + 2s;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_until(deadline);
    woke.store(true);
  });
  // The sleeper may not have registered yet; advancing by steps keeps the
  // deadline reachable either way.
  while (!woke.load()) {
    clock.advance(1s);
    std::this_thread::yield();
  }
  sleeper.join();
  EXPECT_GE(clock.now(), deadline);
  clock.sleep_until(deadline);  // a past deadline returns at once
}

// A worker being stopped must not sleep out its period: on a virtual clock
// nobody may ever advance that far.
TEST(VirtualClock, AStopWakesASleepingParticipantAtOnce) {
  VirtualClock clock;
  const TimePoint t0 = clock.now();
  std::stop_source stop;
  std::latch joined(1);
  std::thread worker([&] {
    const Clock::ThreadScope scope(clock);
    joined.count_down();
    clock.sleep_for(1h, stop.get_token());
  });
  joined.wait();
  clock.advance(0ms);  // returns once the worker is asleep
  stop.request_stop();
  join_thread(worker);
  EXPECT_EQ(clock.now(), t0);
  clock.advance(1s);  // the woken worker's units came back and left with it
  clock.sleep_for(1h, stop.get_token());  // a stop already requested returns at once
}

TEST(SystemClock, AStopWakesASleeperAtOnce) {
  auto clock = system_clock();
  std::stop_source stop;
  std::latch started(1);
  std::thread worker([&] {
    started.count_down();
    clock->sleep_for(1h, stop.get_token());
  });
  started.wait();
  stop.request_stop();
  worker.join();  // hangs for an hour if the stop is not heard
}

TEST(SystemClock, FollowsRealTime) {
  auto clock = system_clock();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  EXPECT_NEAR(static_cast<double>(clock->unix_ms()), static_cast<double>(wall), 1'000.0);
  const TimePoint t0 = clock->now();
  {
    Clock::ThreadScope scope(*clock);  // no effect on real time
    clock->sleep_for(20ms);
  }
  EXPECT_GE(clock->now() - t0, 20ms);
}

}  // namespace
}  // namespace velm::runtime
