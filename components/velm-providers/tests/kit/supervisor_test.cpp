/*
 * Checks how a group of session tasks is brought to an end, and how events are sent while a
 * session closes. The supervisor tests spawn small coroutines into a task set, hand the set to
 * session_supervisor and move virtual time to hit exact deadlines. One cancellation token links
 * the test, the supervisor and the tasks: either the test or a failing task can set it off. The
 * captured log shows which endings are reported. The last test covers the send helpers on a queue
 * with one slot.
 */
#include <gtest/gtest.h>

#include "kit/supervisor.h"
#include "test_support.h"

namespace velm::providers {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::VirtualRuntime;

// A session task that waits for the token, then needs `wind_down` to end.
runtime::Async<void> polite(runtime::CancellationToken cancel, runtime::Duration wind_down,
                            std::shared_ptr<std::atomic<bool>> finished) {
  // The wind-down starts at cancellation, not at spawn. `finished` is set last, so it stays false
  // if the task is aborted while sleeping.
  co_await cancel.cancelled();
  co_await runtime::sleep_for(wind_down);
  finished->store(true);
}

runtime::Async<void> panics_after(runtime::Duration d) {
  co_await runtime::sleep_for(d);
  throw std::runtime_error("boom");
}

runtime::Async<void> returns() { co_return; }

class Supervisor : public ::testing::Test {
 protected:
  // Ownership of the set passes to the supervisor. The tasks are spawned before it starts, so it
  // sees the full group from the beginning.
  std::future<void> supervise(std::vector<runtime::Async<void>> tasks) {
    auto set = std::make_unique<runtime::TaskSet>(vr.rt);
    for (auto& t : tasks) set->spawn(std::move(t));
    return vr.start(session_supervisor(std::move(set), cancel, "openai"));
  }
  bool ended(std::future<void>& f) {
    // Runs ready work first; otherwise a supervisor that could finish now would still look
    // pending.
    vr.settle();
    return f.wait_for(0ms) == std::future_status::ready;
  }

  LogCapture log{"velm_providers::openai::tasks"};
  VirtualRuntime vr;
  runtime::CancellationToken cancel;
};

TEST_F(Supervisor, ReturningTasksEndItQuietly) {
  std::vector<runtime::Async<void>> tasks;
  tasks.push_back(returns());
  tasks.push_back(returns());
  auto done = supervise(std::move(tasks));
  EXPECT_TRUE(ended(done));
  EXPECT_TRUE(log.lines().empty());
  // A normal return is no reason to cancel: the token stays untouched when tasks simply finish.
  EXPECT_FALSE(cancel.is_cancelled());
}

TEST_F(Supervisor, PanicCancelsTheOthers) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::Async<void>> tasks;
  tasks.push_back(panics_after(1s));
  tasks.push_back(polite(cancel, 0ms, finished));
  auto done = supervise(std::move(tasks));
  vr.advance(1s);
  EXPECT_TRUE(ended(done));
  EXPECT_TRUE(cancel.is_cancelled());
  // The polite task waits on the token alone, so this proves that the panic cancelled it and that
  // the supervisor let it wind down.
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"session task panicked provider=\"openai\""});
}

TEST_F(Supervisor, GracePeriodThenAbort) {
  auto in_time = std::make_shared<std::atomic<bool>>(false);
  auto too_slow = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::Async<void>> tasks;
  tasks.push_back(polite(cancel, 300ms, in_time));
  tasks.push_back(polite(cancel, 500ms, too_slow));
  tasks.push_back(panics_after(350ms));  // during the closing phase: not logged
  auto done = supervise(std::move(tasks));
  // Brings the tasks to their first wait before the cancel, so the wind-downs and the grace period
  // all count from virtual time zero.
  vr.settle();
  cancel.cancel();
  // The grace period is 400 ms. At 399 ms the 300 ms task is done and the 500 ms task still holds
  // the supervisor; one more millisecond aborts it.
  vr.advance(399ms);
  EXPECT_FALSE(ended(done));
  EXPECT_TRUE(in_time->load());
  vr.advance(1ms);
  EXPECT_TRUE(ended(done));
  // Moves well past the 500 ms mark to show that the slow task was really stopped, not just left
  // running.
  vr.advance(1s);
  EXPECT_FALSE(too_slow->load());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"session tasks did not exit in time; aborting provider=\"openai\""});
}

TEST_F(Supervisor, SlowButInTimeIsNotAborted) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::Async<void>> tasks;
  tasks.push_back(polite(cancel, 300ms, finished));
  auto done = supervise(std::move(tasks));
  vr.settle();
  cancel.cancel();
  // 300 ms is inside the 400 ms grace period, so the supervisor ends with the task and logs
  // nothing.
  vr.advance(300ms);
  EXPECT_TRUE(ended(done));
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(log.lines().empty());
}

TEST(SendEvents, StopAtTheFirstUndeliverableEvent) {
  VirtualRuntime vr;
  runtime::CancellationToken cancel;
  auto [tx, rx] = runtime::channel<ProviderEvent>(1);

  // Full queue, then the token fires: the waiting event is dropped.
  std::vector<ProviderEvent> three{event::Warning{"1"}, event::Warning{"2"}, event::Warning{"3"}};
  // The one slot takes "1" and "2" waits. The cancel drops "2", "3" is not queued either, and the
  // result is false.
  auto sent = vr.start(send_events(tx, cancel, std::move(three)));
  vr.advance(1s);
  EXPECT_EQ(sent.wait_for(0ms), std::future_status::timeout);
  cancel.cancel();
  EXPECT_FALSE(vr.wait(sent));
  EXPECT_EQ(std::get<event::Warning>(*rx.try_recv()).message, "1");
  EXPECT_FALSE(rx.try_recv().has_value());

  // Nobody reads: each of the last events gets 200 ms.
  ASSERT_TRUE(tx.try_send(event::Warning{"fill"}));
  auto bounded = vr.start(send_events_bounded(tx, {event::Closed{"closed"}}));
  vr.advance(199ms);
  EXPECT_EQ(bounded.wait_for(0ms), std::future_status::timeout);
  vr.advance(1ms);
  EXPECT_FALSE(vr.wait(bounded));

  // Room again: delivered without looking at the cancelled token.
  (void)rx.try_recv();
  auto delivered = vr.start(send_events_bounded(tx, {event::Closed{"closed"}}));
  EXPECT_TRUE(vr.wait(delivered));
  // The slot is still held by the event just delivered, so this send finds no room and the
  // cancelled token ends it at once.
  auto refused = vr.start(send_event(tx, cancel, event::Closed{"x"}));
  EXPECT_FALSE(vr.wait(refused));
}

}  // namespace
}  // namespace velm::providers
