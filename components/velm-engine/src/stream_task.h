// One side's provider connection for the whole session: connects, retries,
// falls back to the next candidate, reopens on a mode change, idles while
// the side is off, and reports its state to the session monitor.
#pragma once

#include "stream_records.h"
#include "velm/velm-runtime/wait.h"

namespace velm::engine {

runtime::Async<void> stream_task(StreamContext context);

}  // namespace velm::engine
