#include "recorder.h"

#include <algorithm>
#include <deque>

#include "common.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine {

namespace {

// Lines the recorder keeps while the store refuses them (a full disk);
// past this the session's closed list, which the stop writes, still holds
// every line.
constexpr std::size_t kMaxHeldLines = 2000;

// The recorder's writes and the lines the store refused, oldest first.
class HeldWrites {
 public:
  HeldWrites(store::Store& store, const std::string& meeting_id, AlertBoard& alerts, HeldMeetings& held)
      : store_(store), meeting_id_(meeting_id), alerts_(alerts), held_meetings_(held) {}

  // Holds `segment`, then writes what is held, oldest first.
  void record(store::Segment segment) {
    hold(std::move(segment));
    if (write_held() && (alerted_ || !held_meetings_.empty())) all_written();
  }

 private:
  enum class Written { done, failed, refused };

  // True once nothing is held. A store that refuses every write (a full
  // disk) refuses the rest too, so they wait, in order; a line refused for
  // what it is stays held while the later ones are written.
  bool write_held() {
    for (auto it = held_.begin(); it != held_.end();) {
      const Written written = write(*it);
      if (written == Written::refused) return false;
      it = written == Written::done ? held_.erase(it) : std::next(it);
    }
    return held_.empty();
  }

  // Any failure may pass (a full disk, a locked or repaired database), and
  // a line is never given up: it stays held and the user is told once.
  Written write(const store::Segment& segment) {
    auto written = store::upsert_segment(store_, meeting_id_, segment);
    if (written) return Written::done;
    velm::log::warn(engine_log(), "failed to record segment",
                    velm::log::kv("error", store::store_error_display(written.error())));
    if (!alerted_) {
      raise_meeting_held(alerts_);
      alerted_ = true;
    }
    return store::store_refuses_writes(written.error()) ? Written::refused : Written::failed;
  }

  // The store takes this session's lines: the meetings earlier stops held
  // are written too, and the alert goes once nothing is held.
  void all_written() {
    (void)held_meetings_.end_all(store_);
    if (!held_meetings_.empty()) return;
    clear_meeting_held(alerts_);
    alerted_ = false;
  }

  // A later version of a held line takes its place, so the line keeps its
  // position among the others and no older version is written after it.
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
  HeldMeetings& held_meetings_;
  std::deque<store::Segment> held_;  // not written yet, in arrival order
  bool alerted_ = false;             // the meeting-held alert is up for this session's lines
};

}  // namespace

runtime::Async<void> segment_recorder(std::shared_ptr<store::Store> meeting_store, std::string meeting_id,
                                      runtime::Receiver<store::Segment> segments, runtime::CancellationToken stop,
                                      std::shared_ptr<AlertBoard> alerts, std::shared_ptr<HeldMeetings> held) {
  runtime::Inbox inbox(std::move(segments));
  HeldWrites writes(*meeting_store, meeting_id, *alerts, *held);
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
