/*
 * Wires a session's sound between the devices and the stream pumps, then steers it while it runs.
 * Each captured side is split in two: one ring feeds its pump, the other goes live into the mixer
 * heard by the opposite side, under the translated voice. The meeting capture and the cable feed
 * open on the caller's thread, while the microphone and playback open on a thread of their own
 * that hands its stream over through a locked slot and reports by a oneshot. Later channel changes
 * go through shared gains, flags and stream modes, so they need no device reopened.
 */
#include "audio_graph.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "velm/shared-types/log.h"
#include "velm/shared-types/thread_name.h"

namespace velm::engine {
namespace {

spdlog::logger& graph_log() {
  static const auto log = velm::log::logger("velm_engine::audio_graph");
  return *log;
}

// Device opens take real time whatever clock the session runs on, so their
// durations come from the steady clock; they are only logged.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

SharedStream share_stream(std::unique_ptr<audio::AudioStream> stream) {
  return std::make_shared<Guarded<std::unique_ptr<audio::AudioStream>>>(std::move(stream));
}

// A fan-out into two fresh rings: a capture ring for a stream pump and a
// short live ring for a mixer. Returns the fan-out and the two reading ends.
struct CaptureSplit {
  audio::FanOut fan_out;
  audio::RingConsumer capture;
  audio::RingConsumer live;
};
CaptureSplit split_capture() {
  auto [capture_in, capture_out] = audio::make_sample_ring(kCaptureRingSamples);
  auto [live_in, live_out] = audio::make_sample_ring(kLiveRingSamples);
  audio::FanOut fan_out;
  fan_out.outputs.push_back(std::move(capture_in));
  fan_out.outputs.push_back(std::move(live_in));
  return {std::move(fan_out), std::move(capture_out), std::move(live_out)};
}

// A mixer of translated speech (uncapped: everything queued plays out) over
// live sound (capped, so it never lags), with a fresh voice ring whose
// writing end is returned for the stream pump.
struct VoiceMix {
  audio::Mixer mixer;
  audio::RingProducer voice;
};
VoiceMix mix_voice_over(audio::RingConsumer live, std::shared_ptr<audio::SharedGain> voice_gain,
                        std::shared_ptr<audio::SharedGain> live_gain) {
  auto [voice_in, voice_out] = audio::make_sample_ring(kVoiceRingSamples);
  audio::Mixer mixer;
  mixer.sources.emplace_back(std::move(voice_out), std::move(voice_gain));
  mixer.sources.emplace_back(std::move(live), std::move(live_gain), kLiveBacklogCap);
  return {std::move(mixer), std::move(voice_in)};
}

// Body of "velm-voice-io-open". The microphone and playback workers belong
// to the opened stream; this thread ends once it has reported.
void voice_io_open(audio::FanOut microphone, audio::Mixer listen, std::shared_ptr<audio::AudioBackend> backend,
                   std::shared_ptr<VoiceIoSlot> slot, runtime::OneshotSender<VoiceIoResult> reply) {
  velm::set_current_thread_name("velm-voice-io-open");
  const auto start = std::chrono::steady_clock::now();
  auto opened = backend->open_voice_io(std::move(microphone), std::move(listen));
  const std::uint64_t ms = whole_ms_since(start);
  if (!opened) {
    // The slot stays empty on this path; the reply carries the error to whoever waits for it.
    velm::log::warn(graph_log(), "voice io failed to open", velm::log::kv("ms", ms),
                    velm::log::kv("error", opened.error()));
    (void)std::move(reply).send(std::unexpected(std::move(opened.error())));
    return;
  }
  velm::log::info(graph_log(), "voice io opened", velm::log::kv("ms", ms));
  // Declared outside the locked block so that a late stream is destroyed after the slot is
  // unlocked.
  std::unique_ptr<audio::AudioStream> too_late;
  {
    // Checking `closed` and storing the stream under one lock leaves no gap for close_voice_io: it
    // either finds the stream in the slot or has set the flag before this check. A late stream
    // still gets a success reply, since the open itself worked.
    auto voice_io = slot->lock();
    if (voice_io->closed) {
      too_late = std::move(*opened);
    } else {
      voice_io->stream = std::move(*opened);
    }
  }
  too_late.reset();  // the session has stopped: release the microphone now
  (void)std::move(reply).send(VoiceIoResult{});
}

}  // namespace

// Waits for device opens still in progress. The joins are required: destroying a joinable
// std::thread ends the process.
VoiceIoOpeners::~VoiceIoOpeners() {
  for (Opener& opener : *openers_.lock()) opener.thread.join();
}

// Runs `body` on a new thread and keeps the handle for joining. Each start also clears out threads
// that have finished, so the list does not grow with every session. `body` must not throw, as an
// exception leaving a thread ends the process.
void VoiceIoOpeners::start(std::move_only_function<void()> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The thread is created before the list is touched: if the system refuses it, std::system_error
  // leaves the list as it was, and audio_graph_open turns it into an audio error.
  std::thread thread([body = std::move(body), ended]() mutable {
    body();
    // Stored last, so a join made after seeing the flag waits only for the thread's own exit, not
    // for a device.
    ended->store(true, std::memory_order_release);
  });
  auto openers = openers_.lock();
  std::erase_if(*openers, [](Opener& opener) {
    if (!opener.ended->load(std::memory_order_acquire)) return false;
    opener.thread.join();
    return true;
  });
  openers->push_back(Opener{std::move(thread), std::move(ended)});
}

// Starting levels, in force until apply_routing first stores over them.
GainCells make_gain_cells() {
  return {std::make_shared<audio::SharedGain>(1.0f), std::make_shared<audio::SharedGain>(0.2f),
          std::make_shared<audio::SharedGain>(1.0f), std::make_shared<audio::SharedGain>(1.0f)};
}

// Only a failed meeting capture or a thread that cannot start makes this fail. A cable feed that
// does not open is recorded in `feed_error` and the graph is still returned. The result of opening
// the microphone and playback comes later, through `voice_io_reply`.
std::expected<AudioGraph, audio::AudioError> audio_graph_open(audio::MeetingTarget target,
                                                              std::shared_ptr<audio::AudioBackend> backend,
                                                              GainCells gains, VoiceIoOpeners& openers) {
  const auto start = std::chrono::steady_clock::now();

  CaptureSplit them = split_capture();
  // Taken now because the fan-out moves into the backend on the next line; apply_routing needs
  // these flags later.
  const auto meeting_stats = them.fan_out.counters;
  auto meeting = backend->open_meeting_capture(std::move(target), std::move(them.fan_out));
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  const std::uint64_t meeting_ms = whole_ms_since(start);
  SharedStream meeting_stream = share_stream(std::move(*meeting));

  CaptureSplit me = split_capture();
  const auto microphone_stats = me.fan_out.counters;
  // The user's live microphone goes under the outgoing translation. The feed can open before the
  // microphone does, because the ring between them exists already and just stays empty until then.
  VoiceMix feed = mix_voice_over(std::move(me.live), gains.speak_gain, gains.passthrough_gain);
  std::optional<audio::AudioError> feed_error;
  SharedStream feed_stream;
  if (auto opened = backend->open_virtual_cable_feed(std::move(feed.mixer))) {
    feed_stream = share_stream(std::move(*opened));
  } else {
    feed_error = std::move(opened.error());
  }
  velm::log::info(graph_log(), "audio graph opened", velm::log::kv("meeting_ms", meeting_ms),
                  velm::log::kv("virtual_mic_ms", whole_ms_since(start) - meeting_ms));

  VoiceMix listen = mix_voice_over(std::move(them.live), gains.listen_gain, gains.original_gain);
  auto slot = std::make_shared<VoiceIoSlot>();
  auto [reply_tx, reply_rx] = runtime::oneshot<VoiceIoResult>();
  try {
    // `slot` is copied, not moved: this thread and the returned handles must share one slot, or a
    // close could not reach an open in progress. The ring ends are moved in, so the opener is
    // their sole owner.
    openers.start([microphone = std::move(me.fan_out), mixer = std::move(listen.mixer), backend, slot,
                   reply = std::move(reply_tx)]() mutable {
      voice_io_open(std::move(microphone), std::move(mixer), std::move(backend), std::move(slot), std::move(reply));
    });
  } catch (const std::system_error& e) {
    // Returning releases the meeting capture, the feed and every ring.
    return std::unexpected(audio::AudioError::device_unavailable("cannot start voice io thread: " +
                                                                 e.code().message()));
  }

  return AudioGraph{
      .feed_error = std::move(feed_error),
      .handles = GraphHandles{.meeting_stream = std::move(meeting_stream),
                              .voice_io_slot = std::move(slot),
                              .meeting_stats = meeting_stats,
                              .microphone_stats = microphone_stats,
                              .gains = std::move(gains),
                              .feed_stream = std::move(feed_stream)},
      .them_capture = std::move(them.capture),
      .them_voice = std::move(listen.voice),
      .me_capture = std::move(me.capture),
      .me_voice = std::move(feed.voice),
      .voice_io_reply = std::move(reply_rx),
  };
}

// Works whether the open is finished, still running or failed. The flag stays set, so a stream
// that arrives later is dropped by voice_io_open, and a closed slot cannot be used again. The
// stream is destroyed after the lock is released.
void close_voice_io(VoiceIoSlot& slot) {
  std::unique_ptr<audio::AudioStream> stream;
  {
    auto voice_io = slot.lock();
    voice_io->closed = true;
    stream = std::move(voice_io->stream);
  }
  stream.reset();
}

// Computes the whole routing from its inputs and changes nothing itself. A pause silences both
// translations and brings the original sounds back at full level, except a muted microphone, which
// stays silent.
Routing route_channels(const RoutingInputs& in) {
  const ChannelState& ch = in.channels;
  // A language without a voice switches off the spoken translation into it, whatever the user
  // chose; subtitles do not depend on this.
  const bool listen = ch.listen && has_voice(in.languages.mine);
  const SpeakMode speak_mode = has_voice(in.languages.theirs) ? ch.speak_mode : SpeakMode::off;
  const bool listen_active = listen && !in.paused;
  const bool speak_possible = speak_mode != SpeakMode::off && !ch.mic_muted && in.feed_open;
  const bool speak_active = speak_possible && !in.paused;
  // In a speak mode other than continuous, speech is sent only while the push-to-talk key is held.
  const bool talking = speak_active && (speak_mode == SpeakMode::continuous || ch.push_to_talk_pressed);
  const bool me_stream_live = speak_possible && in.has_me_stream && !in.me_failed;
  // One flag serves both streams, so a reason to run on one side keeps the other's eligible too.
  // With listening and subtitles off but a live "me" stream, "them" still has `run` set while its
  // sending is not allowed.
  const bool active = !in.paused && (((listen || ch.subtitles) && !in.them_failed) || me_stream_live);

  Routing r;
  // At 20 percent the original plays at 0.2 under the translation; once listening ends or the
  // session pauses, it returns to 1.0.
  r.listen_gain = listen_active ? 1.0f : 0.0f;
  // The percent is held in a byte; past 100 the original would be amplified.
  r.original_gain = listen_active ? static_cast<float>(std::min<unsigned>(ch.original_volume_percent, 100)) / 100.0f
                                  : 1.0f;
  r.speak_gain = speak_active ? 1.0f : 0.0f;
  // The user's own voice gives way while the translation speaks or waits to.
  const bool voice_yields = speak_active && (talking || in.me_backlog != 0);
  // Releasing push-to-talk stops sending at once, but with translated speech still queued
  // `me_backlog` is not 0, so the live voice stays at 0 until the queue has played out.
  r.passthrough_gain = ch.mic_muted || voice_yields ? 0.0f : 1.0f;
  // Subtitles alone are enough to keep sending the meeting's sound; the voice output below needs
  // listening as well.
  r.them_send_allowed = (ch.subtitles || listen) && !in.paused;
  r.them_voice_out = listen_active;
  r.me_send_allowed = talking;
  r.me_voice_out = speak_active;
  // Listening changes gains only: the "them" voice follows the language, so
  // toggling it does not reopen the provider session.
  r.them_mode = {.run = active, .voice = has_voice(in.languages.mine), .clone_voice = in.listen_original_voice};
  // Without a "me" stream the mode stays empty, and apply_routing then sends none.
  if (in.has_me_stream) {
    r.me_mode = StreamMode{
        .run = speak_possible && active, .voice = speak_possible, .clone_voice = in.clone_voice_allowed};
  }
  return r;
}

// Each value is stored on its own, not as one step, so a reader may briefly see new gains beside
// old flags.
void apply_routing(const Routing& routing, const LiveAudio& live) {
  live.gains.listen_gain->store(routing.listen_gain);
  live.gains.original_gain->store(routing.original_gain);
  live.gains.speak_gain->store(routing.speak_gain);
  live.gains.passthrough_gain->store(routing.passthrough_gain);
  live.them_stats->send_allowed.store(routing.them_send_allowed);
  live.them_stats->voice_out.store(routing.them_voice_out);
  live.me_stats->send_allowed.store(routing.me_send_allowed);
  live.me_stats->voice_out.store(routing.me_voice_out);
  live.them_mode->send(routing.them_mode);
  if (routing.me_mode && live.me_mode) live.me_mode->send(*routing.me_mode);
}

}  // namespace velm::engine
