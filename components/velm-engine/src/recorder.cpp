#include "recorder.h"

#include "common.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine {

runtime::Async<void> segment_recorder(std::shared_ptr<store::Store> meeting_store, std::string meeting_id,
                                      runtime::Receiver<store::Segment> segments, runtime::CancellationToken stop) {
  runtime::Inbox inbox(std::move(segments));
  for (;;) {
    runtime::Async<runtime::Take<store::Segment>> wait = inbox.recv(stop.when_cancelled());
    runtime::Take<store::Segment> segment = co_await std::move(wait);
    // The stop wins over queued values: the session stop writes the closed
    // list itself once every task has ended.
    if (stop.is_cancelled() || segment.closed()) break;
    if (!segment) continue;
    // Written here, on the task: the store serialises its callers, and no
    // producer ever waits for this write.
    if (auto written = store::upsert_segment(*meeting_store, meeting_id, *segment); !written) {
      const std::string error = store::store_error_display(written.error());
      velm::log::warn(engine_log(), "failed to record segment", velm::log::kv("error", error));
    }
  }
}

}  // namespace velm::engine
