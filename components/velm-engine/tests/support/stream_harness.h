// One side's stream records as a session builds them, with the far ends
// kept for the test: the producer of the capture ring, the consumer of the
// voice ring, the senders of the mode and glossary cells, the receivers of
// the state, speaker-label and polish channels, and a sink that records.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "live_segments.h"
#include "stream_records.h"
#include "velm/velm-audio/ring.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/watch.h"

namespace velm::engine::testing {

class RecordingSink final : public EngineSink {
 public:
  void emit(EngineEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<store::Segment> segments() const {
    std::lock_guard lock(mutex_);
    std::vector<store::Segment> out;
    for (const auto& e : events_) {
      if (const auto* s = std::get_if<store::Segment>(&e)) out.push_back(*s);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EngineEvent> events_;
};

struct SideOptions {
  StreamSide side = StreamSide::them;
  std::vector<std::shared_ptr<providers::Provider>> candidates;
  StreamMode mode{.run = true, .voice = true, .clone_voice = false};
  std::size_t capture_capacity = 96'000;  // 2 s, as a session opens it
  std::size_t voice_capacity = 96'000;    // smaller than a session's 30 s, so tests can fill it
  bool speaker_labels = false;
  bool polish = false;
};

template <class T>
std::vector<T> drain(runtime::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto item = rx.try_recv()) out.push_back(std::move(*item));
  return out;
}

struct SideHarness {
  audio::RingProducer capture;  // the capture thread's end
  audio::RingConsumer voice;    // the mixer's end
  std::shared_ptr<StreamStats> stats;
  SharedSegments segments;
  std::shared_ptr<RecordingSink> sink;
  runtime::Receiver<StreamStateUpdate> states;
  runtime::WatchSender<StreamMode> mode;
  runtime::WatchSender<TermPairs> glossary;
  runtime::CancellationToken stop;
  std::shared_ptr<std::atomic<bool>> labels_on;
  std::optional<runtime::Receiver<SpeakerLabelMsg>> labels;
  std::optional<runtime::Receiver<PolishJob>> polish;
  StreamContext context;  // lent to a pump, or moved into a stream task

  // Writes `count` samples of `value` as the capture thread would.
  void write_capture(std::size_t count, float value) {
    const std::vector<float> samples(count, value);
    capture.push(samples);
  }
  // Everything the pump wrote into the voice ring so far.
  std::vector<float> take_voice() {
    std::vector<float> out(voice.available());
    out.resize(voice.pop(out));
    return out;
  }
};

inline std::unique_ptr<SideHarness> make_side(std::shared_ptr<runtime::Clock> clock, SideOptions options) {
  auto [capture_tx, capture_rx] = audio::make_sample_ring(options.capture_capacity);
  auto [voice_tx, voice_rx] = audio::make_sample_ring(options.voice_capacity);
  auto [mode_tx, mode_rx] = runtime::watch(options.mode);
  auto [glossary_tx, glossary_rx] = runtime::watch(TermPairs{});
  auto [state_tx, state_rx] = runtime::unbounded_channel<StreamStateUpdate>();
  auto stats = std::make_shared<StreamStats>(options.side);
  auto segments = std::make_shared<Guarded<LiveSegments>>(clock, std::vector<store::GlossaryTerm>{});
  auto sink = std::make_shared<RecordingSink>();
  auto labels_on = std::make_shared<std::atomic<bool>>(false);
  runtime::CancellationToken stop;
  std::optional<SpeakerLabelLink> label_link;
  std::optional<runtime::Receiver<SpeakerLabelMsg>> labels;
  if (options.speaker_labels) {
    auto [tx, rx] = runtime::unbounded_channel<SpeakerLabelMsg>();
    label_link = SpeakerLabelLink{std::move(tx), labels_on};
    labels = std::move(rx);
  }
  std::optional<runtime::Sender<PolishJob>> polish_tx;
  std::optional<runtime::Receiver<PolishJob>> polish;
  if (options.polish) {
    auto [tx, rx] = runtime::channel<PolishJob>(kPolishQueueCapacity);
    polish_tx = std::move(tx);
    polish = std::move(rx);
  }
  const bool them = options.side == StreamSide::them;
  StreamContext context{
      .side = options.side,
      .candidates = std::move(options.candidates),
      .target = them ? Language::zh : Language::en,
      .source = them ? Language::en : Language::zh,
      .input = std::move(capture_rx),
      .output = std::move(voice_tx),
      .stats = stats,
      .segments = segments,
      .sink = sink,
      .state = std::move(state_tx),
      .glossary = std::move(glossary_rx),
      .mode = std::move(mode_rx),
      .stop = stop,
      .speaker_labels = std::move(label_link),
      .polish = std::move(polish_tx),
  };
  return std::unique_ptr<SideHarness>(new SideHarness{
      .capture = std::move(capture_tx),
      .voice = std::move(voice_rx),
      .stats = std::move(stats),
      .segments = std::move(segments),
      .sink = std::move(sink),
      .states = std::move(state_rx),
      .mode = std::move(mode_tx),
      .glossary = std::move(glossary_tx),
      .stop = stop,
      .labels_on = std::move(labels_on),
      .labels = std::move(labels),
      .polish = std::move(polish),
      .context = std::move(context),
  });
}

}  // namespace velm::engine::testing
