#include "velm/velm-runtime/runtime.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <latch>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "task_state.h"
#include "velm/shared-types/log.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/task_set.h"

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

TEST_F(VirtualRuntime, BlockingJobStopsAParticipantThatSleepsOnTheClock) {
  // A device worker: one frame per 10 ms of virtual time until told to stop.
  std::atomic<bool> running{true};
  std::atomic<int> frames{0};
  std::latch registered(1);
  std::thread worker([&] {
    Clock::ThreadScope scope(*clock);
    registered.count_down();
    TimePoint next = clock->now();
    while (running.load()) {
      next += 10ms;
      clock->sleep_until(next);
      frames.fetch_add(1);
    }
  });
  registered.wait();
  clock->advance(100ms);
  EXPECT_EQ(frames.load(), 10);
  std::atomic<bool> stopped{false};
  auto stop = [&]() -> Async<void> {
    auto joined = co_await run_blocking([&] {
      running.store(false);
      join_thread(worker);
    });
    stopped.store(joined.has_value());
  };
  rt.spawn(stop());
  // The worker's next frame lets it see the flag; the job holds time until
  // it has returned, so the stop is done when this advance returns.
  clock->advance(10ms);
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(frames.load(), 11);
  EXPECT_FALSE(worker.joinable());
}

TEST(Runtime, DestructionAbortsRunningTasks) {
  std::atomic<int> unwound{0};
  struct Guard {
    std::atomic<int>* n;
    ~Guard() { n->fetch_add(1); }
  };
  {
    Runtime rt;
    std::latch running(4);
    for (int i = 0; i < 4; ++i) {
      rt.spawn([](std::atomic<int>* n, std::latch* running) -> Async<void> {
        Guard g{n};
        running->count_down();
        co_await sleep_for(1h);
      }(&unwound, &running));
    }
    running.wait();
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

// An exception that escapes a task is that task's panic, and is logged; one
// that escapes a handler outside any task body is logged and the io thread
// goes on. Neither ends the process.
TEST(Runtime, EscapedExceptionsAreLoggedAndTheThreadsGoOn) {
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  const auto log = velm::log::logger("velm_runtime::runtime");
  log->sinks().push_back(lines);
  {
    Runtime rt({.threads = 1});
    const JoinHandle panics = rt.spawn([]() -> Async<void> {
      if (true) throw std::runtime_error("boom");
      co_return;
    }());
    const TaskExit exit = rt.block_on(panics.join());
    EXPECT_EQ(exit.end, TaskEnd::panicked);
    EXPECT_EQ(exit.panic, "boom");
    rt.block_on([]() -> Async<void> {
      boost::asio::post(co_await boost::asio::this_coro::executor, [] { throw std::runtime_error("stray"); });
      co_return;
    }());
    // The one io thread threw out of that handler, before it ran this task.
    EXPECT_EQ(rt.block_on([]() -> Async<int> { co_return 7; }()), 7);
  }
  std::erase(log->sinks(), lines);
  const std::vector<std::string> logged = lines->last_formatted();
  const auto has = [&](std::string_view text) {
    return std::ranges::any_of(logged, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"(task panicked panic="boom")"));
  EXPECT_TRUE(has(R"(runtime handler failed error="stray")"));
}

// Waits on the real clock for a task's end; false when it has not ended by
// then (an abort that was lost), instead of hanging the test.
bool ends_within(Runtime& rt, const JoinHandle& task, Duration bound) {
  return rt.block_on([](JoinHandle t, Duration b) -> Async<bool> {
    const TimePoint until = (co_await current_clock())->now() + b;
    while (!t.is_finished()) {
      if (co_await ready(t.when_finished(), deadline(until)) == 1) break;
    }
    co_return t.is_finished();
  }(task, bound));
}

// Holds every io thread of a runtime until released, so that what is
// posted meanwhile queues behind it.
class BusyIoThreads {
 public:
  BusyIoThreads(Runtime& rt, int threads) : threads_(threads), started_(threads), left_(threads) {
    for (int i = 0; i < threads; ++i) {
      rt.spawn([](BusyIoThreads* self) -> Async<void> {
        self->started_.count_down();
        self->gate_.acquire();
        self->left_.count_down();
        co_return;
      }(this));
    }
    started_.wait();
  }
  // Lets the threads go and waits until none touches this object any more.
  void release() {
    gate_.release(threads_);
    left_.wait();
  }

 private:
  const int threads_;
  std::latch started_;
  std::latch left_;
  std::counting_semaphore<> gate_{0};
};

// A task can be aborted after it is published (in a task set, in the
// runtime's sweep at its destruction) and before it is launched. Whether the
// io threads are idle (the abort runs at once) or busy (it queues behind the
// launch), the task ends aborted before its body runs, and the process lives.
TEST(RuntimeAbortRace, AnAbortBeforeTheLaunchEndsTheTaskUnrun) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "io threads busy" : "io threads idle");
    Runtime rt({.threads = 2});
    for (int round = 0; round < 50; ++round) {
      std::optional<BusyIoThreads> hold;
      if (busy) hold.emplace(rt, 2);
      std::atomic<bool> ran{false};
      const JoinHandle task = rt.impl().spawn(
          [](std::atomic<bool>* ran) -> Async<void> {
            ran->store(true);
            co_await CancellationToken().cancelled();  // only an abort ends it
          }(&ran),
          {}, [](const std::shared_ptr<detail::TaskState>& state) { JoinHandle(state).abort(); });
      if (hold) hold->release();
      ASSERT_TRUE(ends_within(rt, task, 30s)) << "the abort was lost in round " << round;
      EXPECT_EQ(task.try_join()->end, TaskEnd::aborted);
      EXPECT_FALSE(ran.load());
    }
  }
}

// The same race from outside: one thread fills a task set while another
// aborts all of it. Every task ends aborted; none keeps running.
TEST(RuntimeAbortRace, TaskSetAbortsRacingItsSpawnsStopEveryTask) {
  Runtime rt({.threads = 2});
  TaskSet set(rt);
  constexpr int kTasks = 400;
  std::atomic<bool> spawning{true};
  std::thread aborter([&] {
    while (spawning.load()) set.abort_all();
  });
  for (int i = 0; i < kTasks; ++i) set.spawn([]() -> Async<void> { co_await CancellationToken().cancelled(); }());  // only an abort ends it
  spawning.store(false);
  aborter.join();
  set.abort_all();  // every task is in the set by now: none may miss this one
  const auto exits = rt.block_on([](TaskSet& s) -> Async<std::vector<TaskExit>> {
    std::vector<TaskExit> all;
    const TimePoint until = (co_await current_clock())->now() + 30s;
    while (!s.empty()) {
      while (auto exit = s.try_join_next()) all.push_back(*exit);
      if (s.empty() || co_await ready(s.when_task_ended(), deadline(until)) == 1) break;
    }
    co_return all;
  }(set));
  ASSERT_EQ(exits.size(), static_cast<std::size_t>(kTasks)) << "some aborts were lost";
  for (const TaskExit& exit : exits) EXPECT_EQ(exit.end, TaskEnd::aborted);
}

}  // namespace
}  // namespace velm::runtime
