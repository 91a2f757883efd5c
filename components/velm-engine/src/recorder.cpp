#include "recorder.h"

#include "common.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine {

runtime::Async<void> segment_recorder(std::shared_ptr<store::Store> meeting_store, std::string meeting_id,
                                      runtime::Receiver<store::Segment> segments, runtime::CancellationToken stop) {
  for (;;) {
    const runtime::Event cancelled = stop.when_cancelled();
    const runtime::Event readable = segments.when_readable();
    co_await runtime::ready(cancelled, readable);
    // The stop wins over queued values: the session stop writes the closed
    // list itself once every task has ended.
    if (stop.is_cancelled()) break;
    auto segment = segments.try_recv();
    if (!segment) {
      if (segment.error() == runtime::RecvError::closed) break;
      continue;  // woken without an item
    }
    // Written here, on the task: the store serialises its callers, and no
    // producer ever waits for this write.
    if (auto written = store::upsert_segment(*meeting_store, meeting_id, *segment); !written) {
      const std::string error = store::store_error_display(written.error());
      velm::log::warn(engine_log(), "failed to record segment", velm::log::kv("error", error));
    }
  }
}

}  // namespace velm::engine
