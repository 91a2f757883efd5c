#pragma once

// The task pair that carries one Qwen WebSocket session: the sender encodes
// the engine's PCM to Ogg Opus pages, obeys the control channel, keeps the
// link alive with pings and watches its health; the receiver turns the
// service's events into the engine's.

#include <atomic>
#include <memory>

#include "kit/session_open.h"
#include "kit/ws.h"
#include "qwen/opus_uplink.h"
#include "velm/shared-types/language.h"

namespace velm::providers::qwen {

// Per-provider transport memory, shared with its session tasks; both flags
// only ever go from false to true.
struct TransportState {
  std::atomic<bool> prefer_aoq{false};  // a WebSocket uplink degraded with a relay at hand
  std::atomic<bool> aoq_failed{false};  // the relay was tried under Auto and failed
};

inline constexpr std::size_t kCommitSilenceBytes = 38400;  // 1.2 s of 16 kHz 16-bit mono

struct SessionTaskInput {
  std::shared_ptr<WsConnection> connection;
  OpusUplink encoder;
  std::shared_ptr<TransportState> fallback;  // none: no relay to switch to
  Language target = Language::en;
  runtime::TimePoint started;  // when the session opened: the keep-alive's zero
};

// Spawns the receiver and the sender into `tasks`.
void spawn_session_tasks(runtime::TaskSet& tasks, SessionEnds ends, SessionTaskInput input);

}  // namespace velm::providers::qwen
