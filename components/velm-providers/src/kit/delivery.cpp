/*
 * Moves a session's events into the engine's channel and limits how long its ending may take.
 * deliver_events can be cut short by the stop and returns what is left, while send_final_events
 * takes no stop token and is bounded by time. Channel and token are held by reference across
 * suspensions, so the caller must keep them alive until the coroutine ends.
 */
#include "kit/delivery.h"

namespace velm::providers {

runtime::Async<DeliveryOutcome> deliver_events(std::vector<ProviderEvent> events,
                                               const runtime::Sender<ProviderEvent>& sender,
                                               const runtime::CancellationToken& stop) {
  using Kind = DeliveryOutcome::Kind;
  for (auto next = events.begin(); next != events.end(); ++next) {
    // Room is tested before the stop: a stop never costs an event that fits.
    for (;;) {
      const auto queued = sender.try_send_or_keep(*next);
      if (queued) break;
      if (queued.error() == runtime::SendError::closed) co_return DeliveryOutcome{Kind::receiver_closed, {}};
      if (stop.is_cancelled()) {
        // Of A, B, C with B still waiting, A is erased and B, C go back.
        events.erase(events.begin(), next);
        co_return DeliveryOutcome{Kind::cancelled, std::move(events)};
      }
      const runtime::Event room = sender.when_writable();
      const runtime::Event stopped = stop.when_cancelled();
      co_await runtime::ready(room, stopped);
    }
  }
  co_return DeliveryOutcome{};
}

runtime::Async<void> send_final_events(std::vector<ProviderEvent> events,
                                       const runtime::Sender<ProviderEvent>& sender) {
  const auto clock = co_await runtime::current_clock();
  // One limit for the whole list: time spent on one event is lost to the next.
  const runtime::TimePoint limit = clock->now() + kFinalEventsWait;
  for (auto& event : events) {
    const auto sent = co_await sender.send(std::move(event), runtime::deadline(limit));
    if (!sent) co_return;
  }
}

runtime::Async<void> wait_finish_grace(const runtime::CancellationToken& stop,
                                       const runtime::Sender<ProviderEvent>& sender) {
  const auto clock = co_await runtime::current_clock();
  const runtime::TimePoint limit = clock->now() + kFinishGrace;
  // The limit is fixed before the loop, so waking early does not extend the wait.
  while (!stop.is_cancelled() && !sender.is_closed() && clock->now() < limit) {
    co_await runtime::ready(stop.when_cancelled(), sender.when_closed(), runtime::deadline(limit));
  }
}

}  // namespace velm::providers
