// Writes a recorded session's closed segments, and every later change of
// them, into the meeting's rows as they come, so that no producer ever waits
// for the database.
#pragma once

#include <memory>
#include <string>

#include "alert_board.h"
#include "session_stop.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/wait.h"
#include "velm/velm-store/segment.h"
#include "velm/velm-store/store.h"

namespace velm::engine {

// One upsert per received segment, in arrival order, until the stop token
// fires or every sender is gone. A line the store does not take, for any
// reason, is held, in order, and written before the next value once it
// takes writes again; the first refusal raises the meeting-held alert,
// which goes once this session's lines and the meetings held by earlier
// stops are written.
runtime::Async<void> segment_recorder(std::shared_ptr<store::Store> store, std::string meeting_id,
                                      runtime::Receiver<store::Segment> segments, runtime::CancellationToken stop,
                                      std::shared_ptr<AlertBoard> alerts, std::shared_ptr<HeldMeetings> held);

}  // namespace velm::engine
