// Watch cells, oneshots, the async mutex, cancellation tokens, task sets and
// intervals.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/interval.h"
#include "velm/velm-runtime/mutex.h"
#include "velm/velm-runtime/oneshot.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-runtime/task_set.h"
#include "velm/velm-runtime/watch.h"

namespace velm::runtime {
namespace {

using namespace std::chrono_literals;

// Member order matters: rt and t0 are both initialised from clock, so clock has to be declared
// before them.
struct SyncTest : ::testing::Test {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Runtime rt{{.threads = 2, .blocking_threads = 1, .clock = clock}};
  Duration since_start() const { return clock->now() - t0; }
  TimePoint t0 = clock->now();
};

TEST_F(SyncTest, WatchWakesOnRealChangesAndNoticesTheSenderGoing) {
  auto [tx, rx] = watch(std::string("idle"));
  std::atomic<int> wakes{0};
  std::vector<std::string> seen;
  auto reader = [&](WatchReceiver<std::string> r) -> Async<void> {
    while (co_await r.changed()) {
      seen.push_back(r.borrow());
      wakes.fetch_add(1);
    }
  };
  auto task = rt.spawn(reader(rx));
  // Advancing by zero moves no time but lets the spawned task run until it waits in changed(), so
  // the sends below meet a parked reader.
  clock->advance(0s);
  EXPECT_FALSE(tx.send("idle"));  // same value: no new version, no wake
  clock->advance(0s);
  EXPECT_EQ(wakes.load(), 0);
  EXPECT_TRUE(tx.send("live"));
  clock->advance(0s);
  EXPECT_EQ(wakes.load(), 1);
  auto late = tx.subscribe();
  // A new subscriber counts the current value as seen. The reader task was given its own copy of
  // rx, so its wake left the version held by rx untouched.
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(rx.has_changed());  // the original copy has not looked yet
  EXPECT_EQ(rx.borrow_and_update(), "live");
  EXPECT_FALSE(rx.has_changed());
  { auto gone = std::move(tx); }
  // With the sender gone, changed() yields false, which ends the reader's loop and lets the task
  // return. Only after this join is the plain vector seen read.
  EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::returned);
  EXPECT_EQ(seen, std::vector<std::string>{"live"});
  EXPECT_FALSE(late.sender_alive());
  EXPECT_EQ(late.borrow(), "live");
}

TEST_F(SyncTest, OneshotDeliversOrReportsTheMissingValue) {
  {
    auto [tx, rx] = oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send(7)); });
    EXPECT_EQ(rt.block_on(rx.recv()), 7);
    sender.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    // The thread owns the sender through its closure, so once join returns the sender has been
    // destroyed and blocking_recv has nothing left to wait for.
    std::thread dropper([tx = std::move(tx)] {});
    dropper.join();
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);  // sender dropped without a value
  }
  {
    auto [tx, rx] = oneshot<int>();
    // The sender is passed by reference so that the test still holds it after the task has ended
    // and can query and use it.
    auto waiter = [](OneshotSender<int>& s) -> Async<void> { co_await ready(s.when_closed()); };
    auto task = rt.spawn(waiter(tx));
    { auto gone = std::move(rx); }
    EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::returned);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(std::move(tx).send(1));
  }
}

TEST_F(SyncTest, MutexIsFifoAcrossAwaitsAndSkipsAbortedWaiters) {
  AsyncMutex<std::vector<int>> order;
  // Each worker records its id on both sides of a sleep, so two equal neighbours in the list show
  // that nobody else got in while the lock was held.
  auto worker = [&](int id) -> Async<void> {
    auto guard = co_await order.lock();
    guard->push_back(id);
    co_await sleep_for(10ms);  // held across a suspension
    guard->push_back(id);
  };
  auto first = rt.spawn(worker(1));
  // Parks each worker at its lock or sleep before the next is spawned. Without this the two io
  // threads could reach lock() in another order and the FIFO check would mean nothing.
  clock->advance(0s);
  auto second = rt.spawn(worker(2));
  clock->advance(0s);
  auto aborted = rt.spawn(worker(3));
  clock->advance(0s);
  auto fourth = rt.spawn(worker(4));
  clock->advance(0s);
  EXPECT_FALSE(order.try_lock().has_value());
  aborted.abort();
  // Three workers holding the lock for 10 ms each need 30 ms, so 100 ms covers them all. Worker 3
  // is aborted while queued and must neither record its id nor block worker 4.
  clock->advance(100ms);
  for (auto* h : {&first, &second, &fourth}) EXPECT_EQ(rt.block_on(h->join()).end, TaskEnd::returned);
  EXPECT_EQ(rt.block_on(aborted.join()).end, TaskEnd::aborted);
  auto guard = order.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, (std::vector<int>{1, 1, 2, 2, 4, 4}));
}

TEST_F(SyncTest, CancellationReachesChildrenAndWakesWaitersFromAnyThread) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();
  sibling.cancel();
  EXPECT_FALSE(root.is_cancelled());  // a child does not cancel its parent
  std::atomic<int> woken{0};
  auto waiter = [&](CancellationToken t) -> Async<void> {
    co_await t.cancelled();
    woken.fetch_add(1);
  };
  rt.spawn(waiter(root));
  rt.spawn(waiter(grandchild));
  auto guarded = [](CancellationToken t) -> Async<void> {
    CancelOnExit guard(t);
    co_await sleep_for(1h);
  };
  CancellationToken by_guard;
  auto guarded_task = rt.spawn(guarded(by_guard));
  // The guarded task must have entered its body by now: a task aborted before its launch never
  // runs, so its guard would not exist and by_guard would stay uncancelled.
  clock->advance(0s);
  EXPECT_EQ(woken.load(), 0);
  std::thread window_thread([&] { root.cancel(); });
  window_thread.join();
  clock->advance(0s);
  // One waiter is on root itself, the other two levels below it.
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
  guarded_task.abort();  // the guard cancels however the task ends
  rt.block_on(guarded_task.join());
  EXPECT_TRUE(by_guard.is_cancelled());
}

TEST_F(SyncTest, TaskSetSupervisesWithAGracePeriod) {
  // The session supervisor's pattern: a task that needs 300 ms after the
  // cancellation finishes; one that needs 500 ms is aborted at 400 ms.
  CancellationToken cancel;
  TaskSet set(rt);
  auto winds_down = [](CancellationToken t, Duration need) -> Async<void> {
    co_await t.cancelled();
    co_await sleep_for(need);
  };
  set.spawn(winds_down(cancel, 300ms));
  set.spawn(winds_down(cancel, 500ms));
  set.spawn([]() -> Async<void> {
    co_await sleep_for(1s);
    throw std::runtime_error("lost the socket");
  }());
  std::atomic<int> panics{0};
  // -1 means the supervisor is still waiting, 0 that join_all ran out of time, 1 that every task
  // ended within the grace period.
  std::atomic<int> in_time{-1};
  auto supervisor = [&]() -> Async<void> {
    while (!cancel.is_cancelled()) {
      co_await ready(set.when_task_ended(), cancel.when_cancelled());
      // Drains every exit available, since one wake-up may stand for several ended tasks.
      while (auto exit = set.try_join_next()) {
        if (exit->end == TaskEnd::panicked) {
          panics.fetch_add(1);
          cancel.cancel();
        }
      }
    }
    // The grace period starts at the panic, 1 s in: the 300 ms task ends at 1.3 s, and the 500 ms
    // task, due at 1.5 s, is cut off at 1.4 s.
    in_time.store(co_await set.join_all(400ms) ? 1 : 0);
  };
  rt.spawn(supervisor());
  clock->advance(1s);  // the panic cancels the session
  EXPECT_EQ(panics.load(), 1);
  clock->advance(399ms);
  EXPECT_EQ(in_time.load(), -1);
  EXPECT_EQ(set.size(), 1u);  // the 300 ms task has ended
  clock->advance(1ms);
  EXPECT_EQ(in_time.load(), 0);
  EXPECT_TRUE(set.empty());
  // On an empty set join_next gives nullopt instead of waiting for a task to come.
  EXPECT_EQ(rt.block_on(set.join_next()), std::nullopt);
}

TEST_F(SyncTest, TaskSetJoinNextReportsEachEnd) {
  TaskSet set(rt);
  set.spawn([]() -> Async<void> { co_return; }());
  set.spawn([]() -> Async<void> {
    co_await sleep_for(0s);
    throw std::logic_error("bad");
  }());
  std::vector<TaskEnd> ends;
  for (int i = 0; i < 2; ++i) ends.push_back(rt.block_on(set.join_next())->end);
  // Aborted before it starts or while it sleeps: either way it ends aborted.
  set.spawn([]() -> Async<void> { co_await sleep_for(1h); }());
  set.abort_all();
  ends.push_back(rt.block_on(set.join_next())->end);
  // The first two tasks may end in either order, so the ends are sorted into enumerator order
  // before comparing.
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<TaskEnd>{TaskEnd::returned, TaskEnd::panicked, TaskEnd::aborted}));
}

TEST_F(SyncTest, IntervalCatchUpRules) {
  // One slow pass (50 ms of work on a 20 ms period) after the first tick.
  struct Case {
    MissedTicks rule;
    std::vector<Duration> ticks_at;
  };
  // After the tick at 0 the work lasts until 50 ms, past the ticks due at 20 and 40. With skip,
  // one late tick fires at 50 and the next falls on the 60 ms grid point; with burst, both missed
  // ticks fire at 50 before 60 and 80 follow.
  for (const Case& c : {Case{MissedTicks::skip, {0ms, 50ms, 60ms, 80ms, 100ms}},
                        Case{MissedTicks::burst, {0ms, 50ms, 50ms, 60ms, 80ms}}}) {
    // Taken anew for each case, because the previous one left the shared clock a second further
    // on.
    const TimePoint start = clock->now();
    std::vector<Duration> at;
    auto loop = [&]() -> Async<void> {
      Interval iv(clock, 20ms, c.rule);
      for (int i = 0; i < 5; ++i) {
        co_await iv.tick();
        at.push_back(clock->now() - start);
        if (i == 0) co_await sleep_for(50ms);
      }
    };
    auto task = rt.spawn(loop());
    clock->advance(1s);
    ASSERT_TRUE(task.is_finished());
    EXPECT_EQ(at, c.ticks_at) << (c.rule == MissedTicks::skip ? "skip" : "burst");
  }
}

TEST_F(SyncTest, IntervalInASelectLoopHasNoDrift) {
  Interval iv(clock, 600s, MissedTicks::skip);
  EXPECT_TRUE(iv.poll());  // first tick at once
  EXPECT_FALSE(iv.poll());
  std::atomic<int> polls{0};
  CancellationToken stop;
  auto loop = [&]() -> Async<void> {
    for (;;) {
      co_await ready(stop.when_cancelled(), iv.when_due());
      // Checked before polling, since ready() also returns when the stop token is what woke it.
      if (stop.is_cancelled()) co_return;
      if (iv.poll()) polls.fetch_add(1);
    }
  };
  auto task = rt.spawn(loop());
  clock->advance(6h);
  // 6 h is 21,600 s, or 36 periods of 600 s. The tick at zero was taken by the poll above and is
  // not counted here.
  EXPECT_EQ(polls.load(), 36);
  // The next tick still lies on the grid that began at t0, so the 36 wake-ups have added no delay.
  EXPECT_EQ(iv.next() - t0, 6h + 600s);
  stop.cancel();
  EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::returned);
}

}  // namespace
}  // namespace velm::runtime
