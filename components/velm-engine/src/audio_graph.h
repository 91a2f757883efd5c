// A session's audio graph and the channel routing rule.
//
// The graph joins the backend's three device streams (meeting capture, the
// microphone with the headphone playback, the virtual-microphone feed) to the
// two stream tasks through six sample rings, two fan-outs and two mixers:
//
//   meeting capture -> them capture ring (2 s)      -> "them" pump
//                   -> them original ring (0.5 s)   -> listen mixer  (original_gain, 100 ms cap)
//   "them" pump     -> them voice ring (30 s)       -> listen mixer  (listen_gain)     -> headphones
//   microphone      -> me capture ring (2 s)        -> "me" pump
//                   -> me passthrough ring (0.5 s)  -> feed mixer    (passthrough_gain, 100 ms cap)
//   "me" pump       -> me voice ring (30 s)         -> feed mixer    (speak_gain)       -> virtual mic
//
//   auto graph = audio_graph_open(target, backend, make_gain_cells(), openers);   // blocking pool
//   ...                                          // voice io opens in the background
//   apply_routing(route_channels(inputs), live);  // after every channel change
//   close_voice_io(*slot);                         // the stop
//
// Audio threads never touch the engine: routing reaches them only through
// the gain cells and the StreamStats flags, all single atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "guarded.h"
#include "stream_records.h"
#include "velm/shared-types/channel_state.h"
#include "velm/shared-types/language.h"
#include "velm/shared-types/language_pair.h"
#include "velm/velm-audio/backend.h"
#include "velm/velm-audio/error.h"
#include "velm/velm-audio/mixer.h"
#include "velm/velm-audio/ring.h"
#include "velm/velm-runtime/oneshot.h"
#include "velm/velm-runtime/watch.h"

namespace velm::engine {

// Ring sizes in samples at 48 kHz.
inline constexpr std::size_t kCaptureRingSamples = 96'000;     // 2 s: a pump may fall that far behind
inline constexpr std::size_t kLiveRingSamples = 24'000;        // 0.5 s of original or passthrough sound
inline constexpr std::size_t kVoiceRingSamples = 1'440'000;    // 30 s of queued translated speech
inline constexpr std::size_t kLiveBacklogCap = 4'800;          // 100 ms of live sound may wait in a mixer

// Whether translated speech exists in the language: the first 30 languages
// of the language order except "yue"; false for every language after them.
constexpr bool has_voice(Language language) { return has_speech_output(language); }

// A device stream shared by the session (which closes it) and the monitor
// (which asks whether it runs, through a weak handle). Empty once closed.
using SharedStream = std::shared_ptr<Guarded<std::unique_ptr<audio::AudioStream>>>;

// The voice-io stream as the background open leaves it. The stop sets
// `closed`; an open that finishes afterwards drops its stream at once.
struct VoiceIo {
  std::unique_ptr<audio::AudioStream> stream;  // none until opened, and after the stop
  bool closed = false;                         // the session has stopped
};
using VoiceIoSlot = Guarded<VoiceIo>;

// What the voice-io open reports: success, or why the microphone or the
// headphone playback could not open.
using VoiceIoResult = std::expected<void, audio::AudioError>;
using VoiceIoReply = runtime::OneshotReceiver<VoiceIoResult>;

// The four gains routing writes and the mixers read, 0.0 to 1.0.
struct GainCells {
  std::shared_ptr<audio::SharedGain> listen_gain;       // them voice ring -> headphones
  std::shared_ptr<audio::SharedGain> original_gain;     // meeting original -> headphones
  std::shared_ptr<audio::SharedGain> speak_gain;        // me voice ring -> virtual mic
  std::shared_ptr<audio::SharedGain> passthrough_gain;  // the user's own voice -> virtual mic
};
// Fresh cells with a session's first values (listen 1.0, original 0.2,
// speak 1.0, passthrough 1.0); the first routing replaces them.
GainCells make_gain_cells();

// What the session keeps of its graph until the stop.
struct GraphHandles {
  SharedStream meeting_stream;
  std::shared_ptr<VoiceIoSlot> voice_io_slot;
  std::shared_ptr<audio::AudioCounters> meeting_stats;     // of the meeting fan-out
  std::shared_ptr<audio::AudioCounters> microphone_stats;  // of the microphone fan-out
  GainCells gains;
  SharedStream feed_stream;  // null when the feed did not open
};

// The opened graph: the device handles, and the ring ends the two stream
// tasks own (capture to read from, voice to write translated speech into).
struct AudioGraph {
  std::optional<audio::AudioError> feed_error;  // the virtual-microphone feed did not open
  GraphHandles handles;
  audio::RingConsumer them_capture;
  audio::RingProducer them_voice;
  audio::RingConsumer me_capture;
  audio::RingProducer me_voice;
  VoiceIoReply voice_io_reply;  // answered once by the background voice-io open
};

// The threads that open the voice io, kept so that none outlives its owner
// (the engine): a session's stop never waits for a slow device open, but the
// end of the engine does, so an open still running never logs into a
// process that is tearing down.
class VoiceIoOpeners {
 public:
  VoiceIoOpeners() = default;
  VoiceIoOpeners(const VoiceIoOpeners&) = delete;
  VoiceIoOpeners& operator=(const VoiceIoOpeners&) = delete;
  ~VoiceIoOpeners();

  // Runs `body` on a thread of its own, after joining the openers that have
  // ended. Throws std::system_error when no thread can be started.
  void start(std::move_only_function<void()> body);

 private:
  struct Opener {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Guarded<std::vector<Opener>> openers_;
};

// Opens the meeting capture and the virtual-microphone feed, then starts
// the thread "velm-voice-io-open" for the microphone and headphone playback
// among `openers` and returns without waiting for it. Blocks: run it on the
// blocking pool. A failed meeting capture fails the whole opening; a failed
// feed is kept in `feed_error`. Nothing opened survives a failure.
std::expected<AudioGraph, audio::AudioError> audio_graph_open(audio::MeetingTarget target,
                                                              std::shared_ptr<audio::AudioBackend> backend,
                                                              GainCells gains, VoiceIoOpeners& openers);

// The stop's part of the voice io: marks the slot closed and stops any
// stream in it (after the slot's lock is released, as stopping joins the
// device workers).
void close_voice_io(VoiceIoSlot& slot);

// What the engine keeps of the running graph, under its live-audio lock.
// Every member is shared, so a copy taken under the lock serves after it.
struct LiveAudio {
  GainCells gains;
  std::shared_ptr<StreamStats> them_stats;
  std::shared_ptr<StreamStats> me_stats;
  SharedSegments segments;
  std::shared_ptr<runtime::WatchSender<StreamMode>> them_mode;
  std::weak_ptr<Guarded<std::unique_ptr<audio::AudioStream>>> meeting_stream;
  std::shared_ptr<VoiceIoSlot> voice_io_slot;
  std::weak_ptr<Guarded<std::unique_ptr<audio::AudioStream>>> feed_stream;  // empty when the feed did not open
  std::shared_ptr<runtime::WatchSender<StreamMode>> me_mode;  // null when the session has no "me" stream
  bool feed_open = false;
};

// Everything the routing rule looks at, copied from the session state, the
// live audio and the settings.
struct RoutingInputs {
  ChannelState channels;
  LanguagePair languages;
  bool paused = false;
  bool them_failed = false;         // the "them" StreamState's status is failed
  bool me_failed = false;           // the "me" StreamState's status is failed
  bool feed_open = false;           // the virtual-microphone feed opened
  bool has_me_stream = false;       // the session runs a "me" stream task
  std::uint64_t me_backlog = 0;     // translated samples still queued for the virtual mic
  bool clone_voice_allowed = false;   // voice clone enabled and consented to
  bool listen_original_voice = false;  // the others are spoken in their own cloned voice
};

// The routing of one channel state.
struct Routing {
  float listen_gain = 0.0f;
  float original_gain = 1.0f;
  float speak_gain = 0.0f;
  float passthrough_gain = 1.0f;
  bool them_send_allowed = false;
  bool them_voice_out = false;
  bool me_send_allowed = false;
  bool me_voice_out = false;
  StreamMode them_mode;
  std::optional<StreamMode> me_mode;  // only when the session has a "me" stream
  friend bool operator==(const Routing&, const Routing&) = default;
};

// The routing rule: gains, per-side control flags and stream modes.
Routing route_channels(const RoutingInputs& inputs);

// Stores the gains and flags and offers the modes to the sides' watch cells,
// which wake a stream task only when its mode really changes.
void apply_routing(const Routing& routing, const LiveAudio& live);

}  // namespace velm::engine
