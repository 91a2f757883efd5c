#include "velm/velm-runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace velm::runtime {
namespace {

using namespace std::chrono_literals;

struct VirtualRuntime : ::testing::Test {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Runtime rt{{.threads = 2, .blocking_threads = 2, .clock = clock}};
};

TEST_F(VirtualRuntime, SleepsFollowVirtualTime) {
  std::atomic<int> woke{0};
  const TimePoint t0 = clock->now();
  auto sleeper = [&](Duration d) -> Async<void> {
    co_await sleep_for(d);
    EXPECT_EQ(clock->now() - t0, d);
    woke.fetch_add(1);
  };
  rt.spawn(sleeper(12s));
  rt.spawn(sleeper(6h));
  clock->advance(11s);
  EXPECT_EQ(woke.load(), 0);
  clock->advance(1s);
  EXPECT_EQ(woke.load(), 1);
  clock->advance(6h);
  EXPECT_EQ(woke.load(), 2);
}

TEST_F(VirtualRuntime, TaskChainsTimersWithinOneAdvance) {
  // Every wake-up arms the next timer; one advance must run all of them.
  std::atomic<int> ticks{0};
  auto ticker = [&]() -> Async<void> {
    for (int i = 0; i < 600; ++i) {
      co_await sleep_for(100ms);
      ticks.fetch_add(1);
    }
  };
  rt.spawn(ticker());
  clock->advance(60s);
  EXPECT_EQ(ticks.load(), 600);
}

TEST_F(VirtualRuntime, JoinReportsHowATaskEnded) {
  auto returns = rt.spawn([]() -> Async<void> { co_return; }());
  auto panics = rt.spawn([]() -> Async<void> {
    co_await sleep_for(1s);
    throw std::runtime_error("boom");
  }());
  auto waits = rt.spawn([]() -> Async<void> { co_await sleep_for(24h); }());
  waits.abort();
  clock->advance(1s);
  auto exits = rt.block_on([&]() -> Async<std::array<TaskExit, 3>> {
    std::array<TaskExit, 3> all;
    for (std::size_t i = 0; const JoinHandle* h : {&returns, &panics, &waits}) all[i++] = co_await h->join();
    co_return all;
  }());
  EXPECT_EQ(exits[0].end, TaskEnd::returned);
  EXPECT_EQ(exits[1].end, TaskEnd::panicked);
  EXPECT_EQ(exits[1].panic, "boom");
  EXPECT_EQ(exits[2].end, TaskEnd::aborted);
}

TEST_F(VirtualRuntime, AbortStopsATaskThatSwallowsTheFirstAbort) {
  // A task that catches the abort still stops at its next suspension point.
  std::atomic<bool> ran_on{false};
  auto stubborn = [&]() -> Async<void> {
    try {
      co_await sleep_for(1h);
    } catch (...) {
    }
    co_await sleep_for(1ms);
    ran_on.store(true);
  };
  auto task = rt.spawn(stubborn());
  task.abort();
  auto exit = rt.block_on(task.join());
  EXPECT_EQ(exit.end, TaskEnd::aborted);
  EXPECT_FALSE(ran_on.load());
}

TEST_F(VirtualRuntime, BlockingJobsReturnValuesAndPanics) {
  auto results = rt.block_on([]() -> Async<std::pair<int, std::string>> {
    auto ok = co_await run_blocking([] { return 42; });
    auto bad = co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    co_return std::pair{ok.value(), bad.error().message};
  }());
  EXPECT_EQ(results.first, 42);
  EXPECT_EQ(results.second, "disk gone");
}

TEST_F(VirtualRuntime, BlockingJobMaySleepOnTheVirtualClock) {
  std::atomic<bool> done{false};
  auto job = [&]() -> Async<void> {
    auto r = co_await run_blocking([&] { clock->sleep_for(5s); });
    done.store(r.has_value());
  };
  rt.spawn(job());
  clock->advance(5s);
  EXPECT_TRUE(done.load());
}

TEST(Runtime, DestructionAbortsRunningTasks) {
  std::atomic<int> unwound{0};
  struct Guard {
    std::atomic<int>* n;
    ~Guard() { n->fetch_add(1); }
  };
  {
    Runtime rt;
    for (int i = 0; i < 4; ++i) {
      rt.spawn([](std::atomic<int>* n) -> Async<void> {
        Guard g{n};
        co_await sleep_for(1h);
      }(&unwound));
    }
  }
  EXPECT_EQ(unwound.load(), 4);
}

TEST(Runtime, HandleThatOutlivesItsRuntimeStillTellsHowTheTaskEnded) {
  JoinHandle finished;
  JoinHandle sleeping;
  {
    Runtime rt;
    finished = rt.spawn([]() -> Async<void> { co_return; }());
    sleeping = rt.spawn([]() -> Async<void> { co_await sleep_for(1h); }());
    rt.block_on(finished.join());
  }
  // Each of these would reach into the gone runtime (AddressSanitizer).
  sleeping.abort();
  EXPECT_TRUE(sleeping.is_finished());
  EXPECT_EQ(sleeping.try_join()->end, TaskEnd::aborted);
  EXPECT_EQ(finished.try_join()->end, TaskEnd::returned);
  Runtime other;
  EXPECT_EQ(other.block_on(sleeping.join()).end, TaskEnd::aborted);
  finished = JoinHandle();
  sleeping = JoinHandle();  // the last handle lets go of the gone runtime's strand
}

TEST(Runtime, RealClockSleep) {
  Runtime rt;
  const auto t0 = std::chrono::steady_clock::now();
  rt.block_on(sleep_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

}  // namespace
}  // namespace velm::runtime
