/*
 * Watches a session's tasks until all have ended or a cancellation starts the closing phase, and
 * gives tasks their ways to send events. A panic becomes a cancellation through the token, which
 * also interrupts send_event and send_events when they are given the same one. send_events_bounded
 * takes no token and relies on time alone, so last events can still go out after a cancellation.
 */
#include "kit/supervisor.h"

#include "velm/shared-types/log.h"

namespace velm::providers {

namespace {
const auto& tasks_log() {
  static const auto log = velm::log::logger("velm_providers::openai::tasks");
  return log;
}
}  // namespace

runtime::Async<void> session_supervisor(std::unique_ptr<runtime::TaskSet> tasks, runtime::CancellationToken cancel,
                                        std::string provider) {
  using velm::log::kv;
  while (!tasks->empty()) {
    co_await runtime::ready(tasks->when_task_ended(), cancel.when_cancelled());
    // One wake-up can stand for several ended tasks, so all of them are collected before the next
    // wait.
    while (auto exit = tasks->try_join_next()) {
      // A panic after the session was cancelled belongs to the closing
      // phase and is not logged.
      if (exit->end == runtime::TaskEnd::panicked && !cancel.is_cancelled()) {
        velm::log::error(*tasks_log(), "session task panicked", kv("provider", provider));
        // Cancelling here also keeps later panics in the same drain out of the log.
        cancel.cancel();
      }
    }
    if (cancel.is_cancelled()) {
      if (!co_await tasks->join_all(kSupervisorGrace)) {
        velm::log::warn(*tasks_log(), "session tasks did not exit in time; aborting", kv("provider", provider));
      }
      break;
    }
  }
}

runtime::Async<bool> send_event(const runtime::Sender<ProviderEvent>& events,
                                const runtime::CancellationToken& cancel, ProviderEvent event) {
  // Tested first, so a cancelled session sends nothing even when the channel has room, the reverse
  // of deliver_events.
  if (cancel.is_cancelled()) co_return false;
  co_return (co_await events.send(std::move(event), cancel.when_cancelled())).has_value();
}

runtime::Async<bool> send_events(const runtime::Sender<ProviderEvent>& events,
                                 const runtime::CancellationToken& cancel, std::vector<ProviderEvent> list) {
  for (auto& event : list) {
    if (!co_await send_event(events, cancel, std::move(event))) co_return false;
  }
  co_return true;
}

runtime::Async<bool> send_events_bounded(const runtime::Sender<ProviderEvent>& events,
                                         std::vector<ProviderEvent> list) {
  const auto clock = co_await runtime::current_clock();
  for (auto& event : list) {
    // The limit is renewed for each event: three events may take up to 600 ms in all.
    const auto limit = runtime::deadline(clock->now() + kLastEventWait);
    if (!(co_await events.send(std::move(event), limit)).has_value()) co_return false;
  }
  co_return true;
}

}  // namespace velm::providers
