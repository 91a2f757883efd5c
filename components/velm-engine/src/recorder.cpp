#include "recorder.h"

#include <algorithm>
#include <deque>

#include "common.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine {

namespace {

// Lines the recorder keeps while the store refuses writes (a full disk);
// past this the session's closed list, which the stop writes, still holds
// every line.
constexpr std::size_t kMaxHeldLines = 2000;

enum class Written { done, refused, lost };

// The recorder's writes and the lines the store refused, oldest first.
class HeldWrites {
 public:
  HeldWrites(store::Store& store, const std::string& meeting_id, AlertBoard& alerts)
      : store_(store), meeting_id_(meeting_id), alerts_(alerts) {}

  // Writes the held lines, then `segment`; what the store refuses is held.
  void record(store::Segment segment) {
    if (write_held() && write(segment) != Written::refused) return;
    hold(std::move(segment));
  }

 private:
  // True once no line is held; stops at the first refusal, keeping the order.
  bool write_held() {
    while (!held_.empty()) {
      if (write(held_.front()) == Written::refused) return false;
      held_.pop_front();
    }
    return true;
  }

  // A line refused for what it is (a constraint, an unreadable stored
  // version) is lost; a refusal of every write may pass (a full disk), so
  // that line is kept.
  Written write(const store::Segment& segment) {
    auto written = store::upsert_segment(store_, meeting_id_, segment);
    if (written) return Written::done;
    const std::string error = store::store_error_display(written.error());
    velm::log::warn(engine_log(), "failed to record segment", velm::log::kv("error", error));
    if (!store::store_refuses_writes(written.error())) return Written::lost;
    if (!alerted_) {
      alerts_.raise(notice::MeetingRecordFailed{std::string(store::store_error_code(written.error()))},
                    AlertSeverity::warning);
      alerted_ = true;
    }
    return Written::refused;
  }

  // A later version of a held line takes its place, so the line keeps its
  // position among the others.
  void hold(store::Segment segment) {
    const auto same = std::ranges::find(held_, segment.id, &store::Segment::id);
    if (same != held_.end()) {
      *same = std::move(segment);
    } else if (held_.size() < kMaxHeldLines) {
      held_.push_back(std::move(segment));
    }
  }

  store::Store& store_;
  const std::string& meeting_id_;
  AlertBoard& alerts_;
  std::deque<store::Segment> held_;  // refused by the store, in arrival order
  bool alerted_ = false;             // the meeting-record alert is raised once per session
};

}  // namespace

runtime::Async<void> segment_recorder(std::shared_ptr<store::Store> meeting_store, std::string meeting_id,
                                      runtime::Receiver<store::Segment> segments, runtime::CancellationToken stop,
                                      std::shared_ptr<AlertBoard> alerts) {
  runtime::Inbox inbox(std::move(segments));
  HeldWrites writes(*meeting_store, meeting_id, *alerts);
  for (;;) {
    runtime::Async<runtime::Take<store::Segment>> wait = inbox.recv(stop.when_cancelled());
    runtime::Take<store::Segment> segment = co_await std::move(wait);
    // The stop wins over queued values: the session stop writes the closed
    // list itself once every task has ended.
    if (stop.is_cancelled() || segment.closed()) break;
    if (!segment) continue;
    // Written here, on the task: the store serialises its callers, and no
    // producer ever waits for this write.
    writes.record(std::move(*segment));
  }
}

}  // namespace velm::engine
