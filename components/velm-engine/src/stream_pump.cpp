#include "stream_pump.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "live_segments.h"
#include "speech_gate.h"
#include "velm/shared-types/log.h"
#include "velm/velm-audio/meter.h"
#include "velm/velm-audio/resampler.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-runtime/interval.h"

namespace velm::engine {

namespace {

using namespace std::chrono_literals;
namespace ev = providers::event;

constexpr std::uint32_t kRingRate = 48000;  // capture and voice rings
constexpr auto kTick = 20ms;
constexpr std::size_t kCaptureReserve = 48000;  // 1 s; grows when a read needs more
constexpr std::size_t kSilenceSamples = 960;    // one tick of keep-alive silence
constexpr auto kKeepAliveAfter = 200ms;         // an empty ring this long gets silence
constexpr std::size_t kFrameSamples = 480;      // 10 ms: the unit of dropped frames
constexpr auto kRotationLead = 20s;             // rotate this long before the session limit
constexpr auto kRotationPause = 600ms;          // ... in a pause at least this long
constexpr auto kFinishOnStop = 1s;              // a stop waits at most this for control room
constexpr std::size_t kEventBatch = 32;         // events taken before the tick gets a look

spdlog::logger& stream_log() {
  static const auto log = velm::log::logger("velm_engine::stream");
  return *log;
}

std::uint64_t elapsed_ms(runtime::TimePoint since, runtime::TimePoint now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// One connection's pump. The synchronous steps live here; the coroutine
// below owns the waiting.
class Pump {
 public:
  Pump(PumpInputs& in, std::shared_ptr<runtime::Clock> clock, audio::Resampler up, audio::Resampler down)
      : caps_(in.capabilities),
        ctx_(in.context),
        stats_(*in.context.stats),
        uplink_(std::move(in.session.uplink)),
        connection_(in.connection),
        mode_(in.mode),
        clock_(std::move(clock)),
        up_(std::move(up)),
        down_(std::move(down)),
        start_(clock_->now()) {
    capture_.reserve(kCaptureReserve);
    pcm_.reserve(pcm_bytes_per_tick());
  }

  runtime::TimePoint now() const { return clock_->now(); }

  // Reads the capture ring, gates it and offers it to the uplink. Returns an
  // exit when the uplink has gone.
  std::optional<PumpExit> audio_step() {
    const runtime::TimePoint t = now();
    read_capture(t);
    if (!capture_.empty()) {
      if (gate_.process(capture_) && !utterance_start_) {
        utterance_start_ = t;
        first_text_seen_ = first_audio_seen_ = false;
      }
      stats_.input_level.store(audio::level_dbfs(capture_), std::memory_order_relaxed);
    }
    stats_.speaking.store(gate_.speaking(), std::memory_order_relaxed);
    if (gate_.speaking()) {
      silent_since_.reset();
    } else if (!silent_since_) {
      silent_since_ = t;
    }
    if (capture_.empty()) return std::nullopt;
    if (!stats_.send_allowed.load(std::memory_order_relaxed)) {
      // Keep-alive providers get silence in place of the audio so that the
      // stream keeps its timing; the gate above has seen the real audio.
      if (!caps_.continuous_audio) return std::nullopt;
      std::fill(capture_.begin(), capture_.end(), 0.0f);
    }
    return offer_uplink();
  }

  // The end-of-tick bookkeeping that needs no wait.
  void update_backlog() {
    const std::size_t queued = ctx_.output.capacity() - std::min(ctx_.output.capacity(), ctx_.output.free_slots());
    stats_.backlog.store(queued, std::memory_order_relaxed);
  }

  // A connection near its session limit ends in a pause of the speaker's.
  bool rotation_due() const {
    if (!caps_.max_session || !silent_since_) return false;
    const runtime::TimePoint t = now();
    return (t - start_) + kRotationLead >= *caps_.max_session && t - *silent_since_ >= kRotationPause;
  }

  bool mode_changed() {
    if (!ctx_.mode.has_changed()) return false;
    return ctx_.mode.borrow_and_update() != mode_;
  }

  // Handles one provider event; returns an exit when the connection ends.
  std::optional<PumpExit> handle(providers::ProviderEvent& event) {
    return std::visit([this](auto& e) { return on(e); }, event);
  }

  void send_origin_reset() { send_label(label_msg::OriginReset{}); }

 private:
  std::size_t pcm_bytes_per_tick() const { return static_cast<std::size_t>(caps_.input_sample_rate) / 50 * 2; }

  void read_capture(runtime::TimePoint t) {
    capture_.clear();
    audio::RingConsumer& ring = ctx_.input;
    const std::size_t ready = ring.available();
    if (ready != 0) {
      const auto regions = ring.read(ready);
      capture_.insert(capture_.end(), regions.first.begin(), regions.first.end());
      capture_.insert(capture_.end(), regions.second.begin(), regions.second.end());
      ring.consume(regions.size());
      starved_since_.reset();
      return;
    }
    if (!starved_since_) starved_since_ = t;
    if (caps_.continuous_audio && t - *starved_since_ >= kKeepAliveAfter) capture_.assign(kSilenceSamples, 0.0f);
  }

  std::optional<PumpExit> offer_uplink() {
    resampled_.clear();
    if (!audio::resampler_process(up_, capture_, resampled_) || resampled_.empty()) return std::nullopt;
    encode_pcm16(resampled_, pcm_);
    // The buffer goes to the provider session; the next tick gets a new one.
    providers::UplinkAudio bytes = std::exchange(pcm_, {});
    pcm_.reserve(pcm_bytes_per_tick());
    const auto sent = uplink_.try_send(std::move(bytes));
    if (sent) {
      if (ctx_.speaker_labels) send_label(label_msg::Audio{capture_});
      return std::nullopt;
    }
    if (sent.error() == runtime::SendError::closed) return pump_exit::Reconnect{};
    stats_.dropped_frames.fetch_add(capture_.size() / kFrameSamples, std::memory_order_relaxed);
    return std::nullopt;
  }

  void send_label(SpeakerLabelMsg msg) {
    if (ctx_.speaker_labels) (void)ctx_.speaker_labels->sender.try_send(std::move(msg));
  }

  // Item ids of different connections must never meet in the table.
  const std::string& item_key(std::string_view item_id) {
    key_.clear();
    fmt::format_to(std::back_inserter(key_), "{}:{}", connection_, item_id);
    return key_;
  }

  // With the speaker-label thread in charge, the provider's hint is not used.
  std::optional<std::string> speaker_hint(std::optional<std::string>& hint) const {
    if (ctx_.speaker_labels && ctx_.speaker_labels->labels_on->load(std::memory_order_relaxed)) return std::nullopt;
    return std::move(hint);
  }

  void emit(std::optional<store::Segment> segment) {
    if (segment) ctx_.sink->emit(EngineEvent{std::move(*segment)});
  }

  std::optional<PumpExit> on(ev::Started&) { return std::nullopt; }

  std::optional<PumpExit> on(ev::SourceText& e) {
    const std::optional<std::string> hint = speaker_hint(e.speaker);
    const std::string& key = item_key(e.item_id);
    std::optional<store::Segment> segment =
        ctx_.segments->lock()->update_source_text(ctx_.side, key, e.text, hint, e.language, ctx_.target);
    emit(std::move(segment));
    return std::nullopt;
  }

  std::optional<PumpExit> on(ev::TargetText& e) {
    if (utterance_start_ && !first_text_seen_) {
      first_text_seen_ = true;
      stats_.first_text_ms.store(elapsed_ms(*utterance_start_, now()), std::memory_order_relaxed);
    }
    const std::optional<std::string> hint = speaker_hint(e.speaker);
    const std::string& key = item_key(e.item_id);
    std::optional<store::Segment> segment =
        ctx_.segments->lock()->update_target_text(ctx_.side, key, e.text, hint, ctx_.target);
    emit(std::move(segment));
    return std::nullopt;
  }

  std::optional<PumpExit> on(ev::SpeechSpan& e) {
    if (ctx_.speaker_labels) send_label(label_msg::ItemTiming{item_key(e.item_id), e.start_ms, e.end_ms});
    return std::nullopt;
  }

  std::optional<PumpExit> on(ev::ItemDone& e) {
    const std::string& key = item_key(e.item_id);
    store::Segment segment = ctx_.segments->lock()->close_segment(ctx_.side, key, ctx_.target);
    if (ctx_.polish && !blank(segment.target_text)) (void)ctx_.polish->try_send(PolishJob{segment.id, ctx_.side});
    emit(std::move(segment));
    if (first_text_seen_ && (first_audio_seen_ || !caps_.speech_output)) {
      utterance_start_.reset();
      first_text_seen_ = first_audio_seen_ = false;
    }
    return std::nullopt;
  }

  std::optional<PumpExit> on(ev::Audio& e) {
    if (utterance_start_ && !first_audio_seen_) {
      first_audio_seen_ = true;
      stats_.first_audio_ms.store(elapsed_ms(*utterance_start_, now()), std::memory_order_relaxed);
    }
    if (!stats_.voice_out.load(std::memory_order_relaxed) || !stats_.voice_ready.load(std::memory_order_relaxed)) {
      return std::nullopt;
    }
    if (e.item_id) {
      audio_key_ = item_key(*e.item_id);  // reuses the held string's room
    } else {
      audio_key_.reset();
    }
    // Speech already in the target language is not played again.
    if (!ctx_.segments->lock()->audio_wanted(ctx_.side, audio_key_)) return std::nullopt;
    decoded_.clear();
    audio::append_i16_as_f32(e.pcm, decoded_);
    translated_.clear();
    if (!audio::resampler_process(down_, decoded_, translated_) || translated_.empty()) return std::nullopt;
    stats_.translated_level.store(audio::level_dbfs(translated_), std::memory_order_relaxed);
    // What does not fit is dropped; the mixers reading the ring apply the gain.
    (void)ctx_.output.push(translated_);
    std::optional<store::Segment> segment = ctx_.segments->lock()->mark_spoken(ctx_.side, audio_key_);
    emit(std::move(segment));
    return std::nullopt;
  }

  std::optional<PumpExit> on(ev::Warning& e) {
    velm::log::warn(stream_log(), "provider warning", velm::log::kv("stream", fmt_stream_side(ctx_.side)),
                    velm::log::kv("message", e.message));
    return std::nullopt;
  }

  std::optional<PumpExit> on(ev::Failed& e) {
    if (e.error.is_transient()) return pump_exit::Reconnect{std::move(e.error)};
    return pump_exit::Failed{std::move(e.error)};
  }

  std::optional<PumpExit> on(ev::Closed& e) {
    velm::log::info(stream_log(), "provider closed session", velm::log::kv("stream", fmt_stream_side(ctx_.side)),
                    velm::log::kv("reason", e.reason));
    return pump_exit::Reconnect{};
  }

  const providers::ProviderCapabilities caps_;
  StreamContext& ctx_;
  StreamStats& stats_;
  runtime::Sender<providers::UplinkAudio> uplink_;
  const std::uint64_t connection_;
  const StreamMode mode_;  // as the connection was opened
  std::shared_ptr<runtime::Clock> clock_;
  audio::Resampler up_;    // 48 kHz to the provider's input rate
  audio::Resampler down_;  // the provider's output rate to 48 kHz
  SpeechGate gate_;
  const runtime::TimePoint start_;

  // Working buffers, kept across ticks and events.
  std::vector<float> capture_;            // this tick's audio at 48 kHz
  std::vector<float> resampled_;          // ... at the input rate
  providers::UplinkAudio pcm_;            // ... as PCM; handed over each tick
  std::vector<float> decoded_;            // a translated chunk at the output rate
  std::vector<float> translated_;         // ... at 48 kHz
  std::string key_;                       // the current item key
  std::optional<std::string> audio_key_;  // the item key of a translated chunk

  std::optional<runtime::TimePoint> silent_since_;     // the gate is not speaking since
  std::optional<runtime::TimePoint> starved_since_;    // the capture ring is empty since
  std::optional<runtime::TimePoint> utterance_start_;  // onset of the utterance being measured
  bool first_text_seen_ = false;
  bool first_audio_seen_ = false;
};

// Sends a control message, waiting for room until `abandon` fires. The
// outcome is not needed: a provider that has gone shows up on the event
// channel, and an abandoned send gives way to the stop.
runtime::Async<void> send_control(const runtime::Sender<providers::SessionControl>& control,
                                  providers::SessionControl message, runtime::Event abandon) {
  auto sent = co_await control.send(std::move(message), abandon);
  (void)sent;
}

}  // namespace

runtime::Async<PumpExit> run_stream_pump(PumpInputs inputs) {
  StreamContext& ctx = inputs.context;
  auto up = audio::resampler_new(kRingRate, inputs.capabilities.input_sample_rate);
  auto down = audio::resampler_new(inputs.capabilities.output_sample_rate, kRingRate);
  if (!up || !down) {
    co_return pump_exit::Failed{providers::ProviderError{providers::ProviderErrorKind::Unsupported, "sample rate"}};
  }
  std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  runtime::Inbox events(std::move(inputs.session.events));
  const runtime::Sender<providers::SessionControl> control = std::move(inputs.session.control);
  Pump pump(inputs, clock, std::move(*up), std::move(*down));
  runtime::Interval tick(clock, kTick, runtime::MissedTicks::skip);
  pump.send_origin_reset();

  for (;;) {
    const runtime::Event stop_event = ctx.stop.when_cancelled();
    const runtime::Event event_ready = events.when_readable();
    const runtime::Event tick_due = tick.when_due();
    co_await runtime::ready(stop_event, event_ready, tick_due);

    // The stop first, then a bounded batch of events, then the tick: none
    // of the three can starve the others.
    if (ctx.stop.is_cancelled()) {
      // Bounded: a provider that stopped reading must not hold up the stop.
      const runtime::Event limit = runtime::deadline(clock->now() + kFinishOnStop);
      providers::SessionControl finish = providers::control::Close{};
      co_await send_control(control, std::move(finish), limit);
      co_return pump_exit::Stopped{};
    }
    for (std::size_t n = 0; n < kEventBatch; ++n) {
      auto event = events.take();
      if (event.closed()) co_return pump_exit::Reconnect{};
      if (!event) break;
      std::optional<PumpExit> exit = pump.handle(*event);
      if (exit) co_return std::move(*exit);
    }
    if (!tick.poll()) continue;

    std::optional<PumpExit> exit = pump.audio_step();
    if (exit) co_return std::move(*exit);

    // Control messages wait for room, but never past the stop: a stop that
    // cuts a wait short is served at the top of the loop, or, when the pump
    // was finishing anyway, by ending as stopped.
    if (ctx.stats->commit_requested.exchange(false)) {
      providers::SessionControl commit = providers::control::Flush{};
      co_await send_control(control, std::move(commit), stop_event);
      if (ctx.stop.is_cancelled()) continue;
    }
    if (pump.mode_changed()) {
      providers::SessionControl finish = providers::control::Close{};
      co_await send_control(control, std::move(finish), stop_event);
      if (ctx.stop.is_cancelled()) co_return pump_exit::Stopped{};
      co_return pump_exit::ModeChanged{};
    }
    if (ctx.glossary.has_changed()) {
      providers::SessionControl update = providers::control::UpdateGlossary{ctx.glossary.borrow_and_update()};
      co_await send_control(control, std::move(update), stop_event);
      if (ctx.stop.is_cancelled()) continue;
    }
    pump.update_backlog();
    if (pump.rotation_due()) {
      providers::SessionControl finish = providers::control::Close{};
      co_await send_control(control, std::move(finish), stop_event);
      if (ctx.stop.is_cancelled()) co_return pump_exit::Stopped{};
      co_return pump_exit::Reconnect{};
    }
  }
}

}  // namespace velm::engine
