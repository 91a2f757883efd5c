// The small records through which the parts of a session share one side's
// stream: its live counters, the mode its provider connection must have, the
// stream task's state reports, and everything the stream task is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "guarded.h"
#include "velm/shared-types/language.h"
#include "velm/shared-types/session_view.h"
#include "velm/shared-types/stream_side.h"
#include "velm/velm-audio/ring.h"
#include "velm/velm-engine/events.h"
#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/watch.h"

namespace velm::engine {

class LiveSegments;
using SharedSegments = std::shared_ptr<Guarded<LiveSegments>>;

// One side's live counters and flags. Every member is a single atomic, read
// and written without a lock, so a reader may mix neighbouring moments.
struct StreamStats {
  std::atomic<std::uint64_t> backlog{0};         // translated samples queued in the voice ring (pump)
  std::atomic<std::uint64_t> first_text_ms{0};   // first-text latency of the last utterance; 0: none yet
  std::atomic<std::uint64_t> first_audio_ms{0};  // first-audio latency of the last utterance; 0: none yet
  std::atomic<std::uint64_t> dropped_frames{0};  // 10 ms frames that found the uplink full
  std::atomic<float> input_level{-100.0f};       // dBFS of the captured audio
  std::atomic<float> translated_level{-100.0f};  // dBFS of the last translated chunk
  std::atomic<std::uint32_t> reconnects{0};      // reconnect exits of the side's pumps
  std::atomic<bool> send_allowed{false};         // captured audio may go to the provider (routing)
  std::atomic<bool> voice_out{false};            // translated speech goes to the voice ring (routing)
  std::atomic<bool> voice_ready{false};          // the voice output path is open
  std::atomic<bool> commit_requested{false};     // push-to-talk released; the pump sends a commit
  std::atomic<bool> speaking{false};             // the speech gate's state

  // The initial values of a side: "them" may send and speak once its voice
  // path opens; "me" has its path (the feed) from the start.
  explicit StreamStats(StreamSide side)
      : send_allowed(side == StreamSide::them), voice_out(side == StreamSide::them),
        voice_ready(side == StreamSide::me) {}
};

// What a side's provider connection must be. A change of any flag makes
// the pump end and the stream task reopen.
struct StreamMode {
  bool run = false;          // keep a provider connection
  bool voice = false;        // translated speech is wanted
  bool clone_voice = false;  // spoken in the user's cloned voice
  friend bool operator==(const StreamMode&, const StreamMode&) = default;
};

// A stream task's report to the session monitor: the side's whole state.
using StreamStateUpdate = StreamState;

// A side's glossary as its provider receives it.
using TermPairs = std::vector<providers::GlossaryEntry>;

// A closed segment for the polish task.
struct PolishJob {
  std::string segment_id;
  StreamSide side = StreamSide::them;
};
inline constexpr std::size_t kPolishQueueCapacity = 32;

// What the "them" pump tells the speaker-label thread.
namespace label_msg {
// Where a provider item's speech lies on the current connection's audio clock.
struct ItemTiming {
  std::string item_key;
  std::uint64_t start_ms = 0;
  std::optional<std::uint64_t> end_ms;
};
// The side's audio exactly as sent to the provider, 48 kHz mono.
struct Audio {
  std::vector<float> samples;
};
// A new provider connection starts; its item times count from here.
struct OriginReset {};
}  // namespace label_msg
using SpeakerLabelMsg = std::variant<label_msg::ItemTiming, label_msg::Audio, label_msg::OriginReset>;

// The "them" side's link to the speaker-label thread.
struct SpeakerLabelLink {
  runtime::Sender<SpeakerLabelMsg> sender;      // unbounded
  std::shared_ptr<std::atomic<bool>> labels_on;  // set once the labeler is ready
};

// Everything one side's stream task works with for the whole session; the
// task lends it to each of its pumps.
struct StreamContext {
  StreamSide side = StreamSide::them;
  std::vector<std::shared_ptr<providers::Provider>> candidates;  // tried in order
  Language target = Language::zh;                                // translated into
  std::optional<Language> source;                                // spoken
  audio::RingConsumer input;                                     // capture ring, 48 kHz
  audio::RingProducer output;                                    // voice ring, 48 kHz
  std::shared_ptr<StreamStats> stats;
  SharedSegments segments;
  std::shared_ptr<EngineSink> sink;
  runtime::Sender<StreamStateUpdate> state;  // to the session monitor; unbounded
  runtime::WatchReceiver<TermPairs> glossary;
  runtime::WatchReceiver<StreamMode> mode;
  runtime::CancellationToken stop;
  std::optional<SpeakerLabelLink> speaker_labels;  // "them" only
  std::optional<runtime::Sender<PolishJob>> polish;
};

}  // namespace velm::engine
