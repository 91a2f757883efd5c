#include "kit/delivery.h"

namespace velm::providers {

runtime::Async<DeliveryOutcome> deliver_events(std::vector<ProviderEvent> events,
                                               const runtime::Sender<ProviderEvent>& sender,
                                               const runtime::CancellationToken& stop) {
  using Kind = DeliveryOutcome::Kind;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const runtime::Event abandon = stop.when_cancelled();
    const auto sent = co_await sender.send(std::move(events[i]), abandon);
    if (sent) continue;
    if (sent.error() == runtime::SendError::closed) co_return DeliveryOutcome{Kind::receiver_closed, {}};
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i + 1));
    co_return DeliveryOutcome{Kind::cancelled, std::move(events)};
  }
  co_return DeliveryOutcome{};
}

runtime::Async<void> send_final_events(std::vector<ProviderEvent> events,
                                       const runtime::Sender<ProviderEvent>& sender) {
  const auto clock = co_await runtime::current_clock();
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
  while (!stop.is_cancelled() && !sender.is_closed() && clock->now() < limit) {
    co_await runtime::ready(stop.when_cancelled(), sender.when_closed(), runtime::deadline(limit));
  }
}

}  // namespace velm::providers
