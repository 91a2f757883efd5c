// What a stop leaves when the store refused to take its meeting: the
// meeting stays "live" and the next session start writes and ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "guarded.h"
#include "velm/velm-store/segment.h"
#include "velm/velm-store/store.h"

namespace velm::engine {

// A recorded meeting that its stop could not end.
struct UnendedMeeting {
  std::string id;
  std::vector<store::Segment> closed;  // every closed line of the session, in closing order
  std::size_t stored = 0;              // leading lines of `closed` already written by the stop
  std::uint64_t duration_ms = 0;       // as the stop measured it
  std::int64_t ended_at = 0;           // Unix ms of the stop
};

using UnendedMeetings = Guarded<std::vector<UnendedMeeting>>;

// Writes the lines and ends the meetings earlier stops could not end; a
// meeting the store still refuses stays for the next start.
void end_unended_meetings(UnendedMeetings& unended, store::Store& meeting_store);

}  // namespace velm::engine
