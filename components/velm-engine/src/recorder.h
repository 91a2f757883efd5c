// Writes a recorded session's closed segments, and every later change of
// them, into the meeting's rows as they come, so that no producer ever waits
// for the database.
#pragma once

#include <memory>
#include <string>

#include "alert_board.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/wait.h"
#include "velm/velm-store/segment.h"
#include "velm/velm-store/store.h"

namespace velm::engine {

// One upsert per received segment, in arrival order, until the stop token
// fires or every sender is gone. Lines the store refuses as a whole are held,
// in order, and written before the next value once it accepts writes again;
// the first refusal raises the meeting-record alert.
runtime::Async<void> segment_recorder(std::shared_ptr<store::Store> store, std::string meeting_id,
                                      runtime::Receiver<store::Segment> segments, runtime::CancellationToken stop,
                                      std::shared_ptr<AlertBoard> alerts);

}  // namespace velm::engine
