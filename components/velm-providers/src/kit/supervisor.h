#pragma once

// The supervisor of a session's tasks and the event-sending steps those
// tasks share.

#include <memory>
#include <string>
#include <vector>

#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/task_set.h"

namespace velm::providers {

// How long the tasks get to end after the session was cancelled before
// they are aborted.
inline constexpr std::chrono::milliseconds kSupervisorGrace{400};
// The longest wait for room for each of a session's last events.
inline constexpr std::chrono::milliseconds kLastEventWait{200};

// Owns the session's tasks: a task that panics is logged and cancels the
// session; once the session is cancelled the tasks get 400 ms to end, then
// the rest are aborted. Spawned detached; ends when every task has ended.
runtime::Async<void> session_supervisor(std::unique_ptr<runtime::TaskSet> tasks, runtime::CancellationToken cancel,
                                        std::string provider);

// Waits for room and sends `event`, unless `cancel` fires first; false when
// the event was not delivered (cancelled, or the receiver is gone).
runtime::Async<bool> send_event(const runtime::Sender<ProviderEvent>& events,
                                const runtime::CancellationToken& cancel, ProviderEvent event);
// Sends in order with `send_event`; stops at the first failure.
runtime::Async<bool> send_events(const runtime::Sender<ProviderEvent>& events,
                                 const runtime::CancellationToken& cancel, std::vector<ProviderEvent> list);
// Sends in order, each with at most 200 ms to find room, without looking at
// any cancellation; stops at the first that cannot be delivered.
runtime::Async<bool> send_events_bounded(const runtime::Sender<ProviderEvent>& events,
                                         std::vector<ProviderEvent> list);

}  // namespace velm::providers
