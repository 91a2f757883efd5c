// The running session: what the stop takes back (the session slot) and
// what the controls and the monitor reach while it runs (the live audio).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio_graph.h"
#include "guarded.h"
#include "polish.h"
#include "speakers.h"
#include "stream_records.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/mutex.h"
#include "velm/velm-runtime/task_set.h"
#include "velm/velm-runtime/watch.h"

namespace velm::engine {

// What the session slot holds while a session runs.
struct RunningSession {
  std::optional<std::string> meeting_id;  // none: the session keeps no record
  runtime::TimePoint started;
  runtime::CancellationToken stop;
  std::unique_ptr<runtime::TaskSet> tasks;
  GraphHandles graph;
  std::shared_ptr<SessionGlossary> glossary;
  runtime::WatchSender<TermPairs> them_glossary;
  runtime::WatchSender<TermPairs> me_glossary;
  std::optional<SpeakerLabels> speaker_labels;  // joined by the stop
};

// Held across a whole start or stop, so that the two never overlap.
using SessionSlot = runtime::AsyncMutex<std::optional<RunningSession>>;

// The running graph's shared records; empty while no session runs.
class LiveAudioCell {
 public:
  [[nodiscard]] std::shared_ptr<LiveAudio> get() { return *live_.lock(); }
  void set(std::shared_ptr<LiveAudio> live) { *live_.lock() = std::move(live); }
  std::shared_ptr<LiveAudio> take() { return std::exchange(*live_.lock(), nullptr); }

 private:
  Guarded<std::shared_ptr<LiveAudio>> live_;
};

// The metrics of both sides, from their live counters.
Metrics metrics_of(const LiveAudio& live);

}  // namespace velm::engine
