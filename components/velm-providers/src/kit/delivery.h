#pragma once

// How a session task hands its events to the engine and bounds its waits at
// the end: a batch that gives way to the session's stop, the last events of a
// stopped session within 0.3 s, and the grace the service gets to answer a
// finish message.

#include <chrono>
#include <vector>

#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/cancel.h"

namespace velm::providers {

inline constexpr std::chrono::milliseconds kFinalEventsWait{300};
inline constexpr std::chrono::milliseconds kFinishGrace{1200};

struct DeliveryOutcome {
  enum class Kind { delivered, receiver_closed, cancelled } kind = Kind::delivered;
  // cancelled: the events not delivered, in order, beginning with the one
  // the stop found waiting for room.
  std::vector<ProviderEvent> rest;
};

// Sends in order, each waiting for room; the stop wins only over a full
// channel, and what it cuts short is handed back, never dropped.
runtime::Async<DeliveryOutcome> deliver_events(std::vector<ProviderEvent> events,
                                               const runtime::Sender<ProviderEvent>& sender,
                                               const runtime::CancellationToken& stop);
// Sends in order within 0.3 s altogether; drops what does not fit.
runtime::Async<void> send_final_events(std::vector<ProviderEvent> events, const runtime::Sender<ProviderEvent>& sender);
// Returns at the stop, when the engine's receiver is gone, or after 1.2 s.
runtime::Async<void> wait_finish_grace(const runtime::CancellationToken& stop,
                                       const runtime::Sender<ProviderEvent>& sender);

}  // namespace velm::providers
