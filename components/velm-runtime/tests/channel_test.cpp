/*
 * Drives bounded, unbounded and oneshot channels from tasks and plain threads, checking delivery,
 * order, capacity and how one side learns that the other is gone. Timed tests use a virtual clock:
 * they spawn a task, call advance(0s) to let it run until it waits, act from the test thread, and
 * advance again before reading the outcome. Senders and receivers are moved into a short-lived
 * `gone` to destroy them at a chosen point, and the order of these drops decides when a channel
 * ends.
 */
#include "velm/velm-runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::runtime {
namespace {

using namespace std::chrono_literals;

// The clock is declared first because the runtime's options take it. Time stands still until a
// test advances it.
struct ChannelTest : ::testing::Test {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Runtime rt{{.threads = 2, .blocking_threads = 1, .clock = clock}};
};

// Counts live instances, to see that queued items are destroyed.
struct Tracked {
  explicit Tracked(std::atomic<int>& n) : live(&n) { live->fetch_add(1); }
  // The source gives up its pointer, so an item counts once however often the channel moves it.
  Tracked(Tracked&& o) noexcept : live(std::exchange(o.live, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (live != nullptr) live->fetch_sub(1);
  }
  std::atomic<int>* live;
};

TEST_F(ChannelTest, BoundedTrySendAndTheEndOfTheChannel) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  Sender<int> tx2 = tx;
  EXPECT_TRUE(tx2.try_send(2));
  // Capacity 2 is shared by both senders: 1 and 2 fill it, and 3 is refused until the receive
  // below frees a slot.
  EXPECT_EQ(tx.try_send(3).error(), SendError::full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3));
  { auto gone = std::move(tx); }
  { auto gone = std::move(tx2); }
  // Queued items outlive the senders; then the channel ends.
  auto got = rt.block_on([](Receiver<int>& r) -> Async<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  // The coroutine borrowed rx by reference, so it is still here to report closed rather than
  // empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST_F(ChannelTest, DroppingTheReceiverClosesTheChannel) {
  std::atomic<int> live{0};
  auto [tx, rx] = channel<Tracked>(4);
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  ASSERT_TRUE(tx.try_send(Tracked(live)));
  EXPECT_FALSE(tx.is_closed());
  // The sender is a parameter, so the coroutine frame owns its copy and needs nothing from the
  // lambda.
  auto waiter = [](Sender<Tracked> s) -> Async<void> { co_await ready(s.when_closed()); };
  auto closed = rt.spawn(waiter(tx));
  // Lets the task reach its wait, so that dropping the receiver has to wake it.
  clock->advance(0s);
  EXPECT_FALSE(closed.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_EQ(live.load(), 0);  // queued items went with the receiver
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(Tracked(live)).error(), SendError::closed);
  // On a closed channel, send returns the error instead of waiting for room.
  auto sent = rt.block_on(tx.send(Tracked(live)));
  EXPECT_EQ(sent.error(), SendError::closed);
  EXPECT_EQ(rt.block_on(closed.join()).end, TaskEnd::returned);
  // The items refused by the two sends are destroyed as well.
  EXPECT_EQ(live.load(), 0);
}

TEST_F(ChannelTest, WaitingSendGetsRoomOrGivesUp) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  CancellationToken token;
  // -1 while the send is waiting, 0 once it went through, otherwise the SendError.
  std::atomic<int> outcome_room{-1}, outcome_deadline{-1}, outcome_token{-1};
  // The captures live in this closure, not in the coroutine frames, so it must outlive the three
  // tasks.
  auto sender = [&](int v, Event abandon, std::atomic<int>& out) -> Async<void> {
    auto r = co_await tx.send(v, abandon);
    out.store(r ? 0 : static_cast<int>(r.error()));
  };
  rt.spawn(sender(1, Event(), outcome_room));
  rt.spawn(sender(2, deadline(clock->now() + 200ms), outcome_deadline));
  rt.spawn(sender(3, token.when_cancelled(), outcome_token));
  // The deadline is at 200 ms: 199 ms must leave the send waiting, and 1 ms more must end it.
  clock->advance(199ms);
  EXPECT_EQ(outcome_deadline.load(), -1);
  clock->advance(1ms);
  EXPECT_EQ(outcome_deadline.load(), static_cast<int>(SendError::abandoned));
  token.cancel();
  clock->advance(0s);
  EXPECT_EQ(outcome_token.load(), static_cast<int>(SendError::abandoned));
  // The sends that gave up made no room: the single slot still holds 0.
  EXPECT_EQ(outcome_room.load(), -1);
  EXPECT_EQ(rx.try_recv().value(), 0);
  clock->advance(0s);
  EXPECT_EQ(outcome_room.load(), 0);
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Neither 2 nor 3 was queued by the abandoned sends.
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
}

TEST_F(ChannelTest, PlainThreadsSendWithoutLosingOrReordering) {
  // Producers are plain threads. The unbounded channel is read by a plain
  // thread (blocking_recv), the bounded one by a task.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5'000;
  using Item = std::pair<int, int>;
  auto [tx, rx] = unbounded_channel<Item>();
  auto [btx, brx] = channel<Item>(8);
  // next[t] is the number due from thread t, so a lost, doubled or swapped item throws: after 0
  // and 1, item 3 meets an expected 2. Order between threads is not checked.
  auto check = [](std::vector<int>& next, const Item& item) {
    if (item.second != next[item.first]) throw std::runtime_error("out of order");
    ++next[item.first];
  };
  std::vector<int> plain_counts(kThreads, 0);
  std::thread plain_consumer([&, r = std::move(rx)]() mutable {
    while (auto item = r.blocking_recv()) check(plain_counts, *item);
  });
  auto consume = [&](Receiver<Item> r) -> Async<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    while (auto item = co_await r.recv()) check(next, *item);
    co_return next;
  };
  std::vector<int> task_counts;
  // block_on holds its calling thread, so it gets one of its own. Without a reader, the producers
  // would fill the 8 slots and spin forever.
  std::thread task_waiter([&] { task_counts = rt.block_on(consume(std::move(brx))); });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, tx = tx, btx = btx] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(tx.try_send({t, i}));
        while (!btx.try_send({t, i})) std::this_thread::yield();  // full: try again
      }
    });
  }
  // The consumers stop when no sender is left. Producers are joined and both originals dropped
  // first; joining a consumer before that would block for good.
  for (auto& p : producers) p.join();
  { auto gone = std::move(tx); }
  { auto gone = std::move(btx); }
  plain_consumer.join();
  task_waiter.join();
  // The counts double as the next expected number, so 5,000 means that items 0 to 4,999 all
  // arrived.
  EXPECT_EQ(plain_counts, std::vector<int>(kThreads, kPerThread));
  EXPECT_EQ(task_counts, std::vector<int>(kThreads, kPerThread));
}

TEST_F(ChannelTest, PrioritySelectTakesInOrderAndLosesNothing) {
  // Both channels are flooded from plain threads while the loop also waits
  // on a cancellation token; every message must be taken exactly once, and
  // when both have items the control channel goes first.
  constexpr int kCount = 10'000;
  auto [ctx, crx] = unbounded_channel<int>();
  auto [dtx, drx] = channel<int>(16);
  CancellationToken token;
  struct Seen {
    int control = 0, data = 0, control_before_first_data = -1;
  };
  auto loop = [](Inbox<int> control, Inbox<int> data, CancellationToken token) -> Async<Seen> {
    Seen seen;
    while (control.is_open() || data.is_open()) {
      // The winning index is ignored: the wait just says that something is ready, and the takes
      // below set the priority.
      co_await ready(token.when_cancelled(), control.when_readable(), data.when_readable());
      if (token.is_cancelled()) break;
      if (auto m = control.take()) {
        if (*m != seen.control++) throw std::runtime_error("control lost or reordered");
        // Back to the wait after a control message, so data is tried only when control had nothing
        // to give.
        continue;
      }
      if (auto m = data.take()) {
        if (seen.control_before_first_data < 0) seen.control_before_first_data = seen.control;
        if (*m != seen.data++) throw std::runtime_error("data lost or reordered");
      }
    }
    co_return seen;
  };
  // Queue on both before the loop starts: control must be drained first.
  for (int i = 0; i < 10; ++i) {
    // Ten items fit into the data channel's 16 slots, so these sends need no reader yet.
    ASSERT_TRUE(ctx.try_send(i));
    ASSERT_TRUE(dtx.try_send(i));
  }
  auto [result_tx, result_rx] = unbounded_channel<Seen>();
  auto runner = [&loop](Receiver<int> c, Receiver<int> d, CancellationToken t, Sender<Seen> out) -> Async<void> {
    // The result leaves through a channel so that the plain test thread can wait for it. If the
    // loop throws, nothing is sent.
    auto r = loop(Inbox(std::move(c)), Inbox(std::move(d)), std::move(t));
    out.try_send(co_await std::move(r));
  };
  rt.spawn(runner(std::move(crx), std::move(drx), token, result_tx));
  // The thread owns the last control sender, so that inbox ends after its final item. The data
  // thread does the same for its channel, and the two ends let the loop finish.
  std::thread control_thread([tx = std::move(ctx)] {
    for (int i = 10; i < kCount; ++i) EXPECT_TRUE(tx.try_send(i));
  });
  std::thread data_thread([tx = std::move(dtx)] {
    for (int i = 10; i < kCount; ++i) {
      while (!tx.try_send(i)) std::this_thread::yield();
    }
  });
  control_thread.join();
  data_thread.join();
  { auto gone = std::move(result_tx); }
  // The runner's copy was the one sender left, so after a throw in the loop this receive would end
  // without a value.
  auto seen = result_rx.blocking_recv();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->control, kCount);
  EXPECT_EQ(seen->data, kCount);
  // At least 10, not exactly: the control thread may add more before the first data item is taken.
  EXPECT_GE(seen->control_before_first_data, 10);
}

TEST_F(ChannelTest, InboxHandsBackItemNothingOrTheEndAndThenStopsWaking) {
  auto [tx, rx] = channel<int>(4);
  Inbox inbox(std::move(rx));
  // Nothing yet and the end both convert to false; closed() tells them apart.
  EXPECT_FALSE(inbox.take());
  EXPECT_FALSE(inbox.take().closed());
  ASSERT_TRUE(tx.try_send(5));
  { auto gone = std::move(tx); }
  auto item = inbox.take();  // queued items outlive the senders
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 5);
  // The end shows on a take that finds nothing left, so the inbox is still open after handing out
  // its last item.
  EXPECT_TRUE(inbox.is_open());
  EXPECT_TRUE(inbox.take().closed());
  EXPECT_FALSE(inbox.is_open());
  EXPECT_TRUE(inbox.take().closed());
  // The ended inbox no longer wakes a wait: the deadline does.
  auto woke = rt.spawn([](Inbox<int>& in, TimePoint at) -> Async<void> {
    // Index 0 is the inbox, 1 the deadline. The throw below would show in the task's end, checked
    // by the join.
    const std::size_t which = co_await ready(in.when_readable(), deadline(at));
    if (which != 1) throw std::runtime_error("woken by an ended inbox");
  }(inbox, clock->now() + 1s));
  clock->advance(999ms);
  EXPECT_FALSE(woke.is_finished());
  clock->advance(1ms);
  EXPECT_EQ(rt.block_on(woke.join()).end, TaskEnd::returned);
}

TEST_F(ChannelTest, InboxRecvEndsWithTheValueTheEndOrAWayOut) {
  enum class Got { item, nothing, closed };
  struct Case {
    const char* name;
    std::function<void(OneshotSender<int>&, CancellationToken&)> act;
    Duration advance;
    Got got;
  };
  const Case cases[] = {
      {"value", [](OneshotSender<int>& s, CancellationToken&) { EXPECT_TRUE(std::move(s).send(3)); }, 0s, Got::item},
      {"sender dropped", [](OneshotSender<int>& s, CancellationToken&) { auto gone = std::move(s); }, 0s, Got::closed},
      {"deadline", [](OneshotSender<int>&, CancellationToken&) {}, 5s, Got::nothing},
      {"cancelled", [](OneshotSender<int>&, CancellationToken& t) { t.cancel(); }, 0s, Got::nothing},
  };
  for (const Case& c : cases) {
    // A fresh channel and token per case. The due time is counted from the current time, which the
    // deadline case moves on by 5 s.
    auto [tx, rx] = oneshot<int>();
    CancellationToken token;
    std::atomic<int> outcome{-1};
    auto waiter = [](Inbox<int, OneshotReceiver> reply, CancellationToken t, TimePoint due,
                     std::atomic<int>& out) -> Async<void> {
      auto r = co_await reply.recv(t.when_cancelled(), deadline(due));
      // With neither an item nor the end, the wait was ended by the token or the deadline.
      out.store(static_cast<int>(r ? Got::item : r.closed() ? Got::closed : Got::nothing));
    };
    auto task = rt.spawn(waiter(Inbox(std::move(rx)), token, clock->now() + 5s, outcome));
    clock->advance(0s);
    // Still -1: the waiter is suspended, so what ends it is the case's action or the advance after
    // it.
    EXPECT_EQ(outcome.load(), -1) << c.name;
    c.act(tx, token);
    clock->advance(c.advance);
    EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::returned) << c.name;
    EXPECT_EQ(outcome.load(), static_cast<int>(c.got)) << c.name;
  }
}

TEST_F(ChannelTest, AbortedReceiverLeavesTheChannelClosed) {
  auto [tx, rx] = channel<int>(1);
  auto reader = [](Receiver<int> r) -> Async<void> { (void)co_await r.recv(); };
  auto task = rt.spawn(reader(std::move(rx)));
  // Gets the reader suspended inside recv before the abort arrives.
  clock->advance(0s);
  task.abort();
  // The join has to come before the send: right after abort() the receiver could still be alive.
  EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::aborted);
  // The aborted task's frame, and with it the receiver, is gone.
  EXPECT_EQ(tx.try_send(1).error(), SendError::closed);
}

TEST_F(ChannelTest, ParticipantWorkerAndTaskStayInStepOnVirtualTime) {
  // A 10 ms frame worker feeding a task: after each advance the task has
  // seen exactly the frames due by then.
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::latch registered(1);
  std::thread worker([&, tx = std::move(tx)] {
    Clock::ThreadScope scope(*clock);
    // Signalled once the scope is entered. From then on advance() cannot move time while this
    // worker is awake, so `next` starts from the time the test began with.
    registered.count_down();
    TimePoint next = clock->now();
    for (int frame = 0; !stop.load(); ++frame) {
      // Deadlines add up from the start, not from the wake-ups, so frames fall at 10, 20, 30 ms
      // without drift.
      next += 10ms;
      clock->sleep_until(next);
      (void)tx.try_send(frame);
    }
  });
  registered.wait();
  auto counter = [&](Receiver<int> r) -> Async<void> {
    while (co_await r.recv()) received.fetch_add(1);
  };
  auto task = rt.spawn(counter(std::move(rx)));
  clock->advance(1s);
  EXPECT_EQ(received.load(), 100);
  clock->advance(2505ms);
  // 3,505 ms in total: the frames due at 10 to 3,500 ms make 350, and the next is due at 3,510.
  EXPECT_EQ(received.load(), 350);
  stop.store(true);
  // The worker tests the flag after a wake-up, so time must pass its sleep until 3,510 ms. It then
  // sends one more frame and exits, and its sender goes with it, which ends the counter task.
  clock->advance(10ms);
  worker.join();
  EXPECT_EQ(rt.block_on(task.join()).end, TaskEnd::returned);
}

}  // namespace
}  // namespace velm::runtime
