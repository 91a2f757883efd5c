// Drives the fake backend as the session engine does: the three streams of a
// session, the rings, fan-outs and mixers of its audio graph, a stream task per
// side that resamples captured audio for its provider and resamples the
// provider's translated voice back, all for a simulated minute.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "resample_quality.h"
#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-audio/resampler.h"
#include "virtual_time.h"

namespace velm::audio {
namespace {

using std::chrono::milliseconds;

constexpr double kThemVoiceHz = 440.0;  // the "provider's" translation of the meeting
constexpr double kMeVoiceHz = 660.0;    // the "provider's" translation of the user
constexpr float kVoiceAmplitude = 0.2f;

// One side's stream task: drains its capture ring every 20 ms, resamples to
// the provider's 16 kHz uplink, and plays the provider's 24 kHz voice (a tone
// standing in for the translation) into its voice ring at 48 kHz.
struct SideTask {
  SideTask(RingConsumer captured, RingProducer voice, double voice_hz)
      : captured(std::move(captured)), voice(std::move(voice)), voice_hz(voice_hz) {}

  RingConsumer captured;
  RingProducer voice;
  double voice_hz;
  Resampler uplink_resampler = *resampler_new(48'000, 16'000);
  Resampler voice_resampler = *resampler_new(24'000, 48'000);
  std::vector<float> uplink;        // everything sent to the provider
  std::uint64_t captured_total = 0;
  std::uint64_t voice_dropped = 0;
  std::uint64_t voice_phase = 0;    // 24 kHz samples of voice produced so far
  std::vector<float> block = std::vector<float>(96'000);
  std::vector<float> voice48;

  void pump() {
    const std::size_t n = captured.pop(block);
    captured_total += n;
    ASSERT_TRUE(resampler_process(uplink_resampler, std::span(block).first(n), uplink).has_value());
    std::vector<float> voice24(480);  // 20 ms at 24 kHz
    for (float& s : voice24) {
      const double t = static_cast<double>(voice_phase++) / 24'000.0;
      s = kVoiceAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * voice_hz * t));
    }
    voice48.clear();
    ASSERT_TRUE(resampler_process(voice_resampler, voice24, voice48).has_value());
    voice_dropped += voice48.size() - voice.push(voice48);
  }
};

// Amplitudes of the given tones in the last 2 s of a recording, and what
// else is left.
quality::ToneFit last_two_seconds(const std::vector<float>& recorded, std::initializer_list<double> freqs) {
  const std::vector<double> f(freqs);
  return quality::fit_tones(std::span(recorded).last(96'000), f, 48'000);
}

TEST(EngineFlow, SimulatedMinuteThroughTheFakeBackend) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  const FakeBackend backend(clock);

  // The audio graph: stream rings 2 s, live original audio 0.5 s, voice 30 s.
  auto [them_in_p, them_in_c] = make_sample_ring(96'000);
  auto [me_in_p, me_in_c] = make_sample_ring(96'000);
  auto [meeting_orig_p, meeting_orig_c] = make_sample_ring(24'000);
  auto [mic_orig_p, mic_orig_c] = make_sample_ring(24'000);
  auto [them_voice_p, them_voice_c] = make_sample_ring(1'440'000);
  auto [me_voice_p, me_voice_c] = make_sample_ring(1'440'000);

  FanOut meeting_capture;
  meeting_capture.outputs.push_back(std::move(them_in_p));
  meeting_capture.outputs.push_back(std::move(meeting_orig_p));
  const auto capture_counters = meeting_capture.counters;
  FanOut microphone;
  microphone.outputs.push_back(std::move(me_in_p));
  microphone.outputs.push_back(std::move(mic_orig_p));
  const auto mic_counters = microphone.counters;

  const auto listen_gain = std::make_shared<SharedGain>(1.0f);
  const auto original_gain = std::make_shared<SharedGain>(0.5f);
  const auto speak_gain = std::make_shared<SharedGain>(1.0f);
  const auto passthrough_gain = std::make_shared<SharedGain>(0.0f);
  Mixer listening;
  listening.sources.emplace_back(std::move(them_voice_c), listen_gain);
  listening.sources.emplace_back(std::move(meeting_orig_c), original_gain, 4'800);
  const auto listening_counters = listening.counters;
  Mixer feed;
  feed.sources.emplace_back(std::move(me_voice_c), speak_gain);
  feed.sources.emplace_back(std::move(mic_orig_c), passthrough_gain, 4'800);
  const auto feed_counters = feed.counters;

  // Each capture produces its first frame (at virtual time 0, like every
  // stream here) before the mixer reading it opens.
  auto capture = backend.open_meeting_capture(MeetingTarget{MeetingTarget::BundleId{"us.zoom.xos"}},
                                              std::move(meeting_capture));
  ASSERT_TRUE(capture.has_value());
  clock->advance(milliseconds(0));
  auto voice_io = backend.open_voice_io(std::move(microphone), std::move(listening));
  ASSERT_TRUE(voice_io.has_value());
  clock->advance(milliseconds(0));
  auto cable_feed = backend.open_virtual_cable_feed(std::move(feed));
  ASSERT_TRUE(cable_feed.has_value());

  SideTask them{std::move(them_in_c), std::move(them_voice_p), kThemVoiceHz};
  SideTask me{std::move(me_in_c), std::move(me_voice_p), kMeVoiceHz};
  constexpr int kPumps = 3'050;  // 61 s of 20 ms steps
  for (int i = 0; i < kPumps; ++i) {
    clock->advance(milliseconds(20));
    them.pump();
    me.pump();
    if (i == 1'500) original_gain->store(0.25f);  // the user turns the original down at 30 s
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // Every 10 ms frame of the minute reached the stream tasks and, resampled,
  // the providers; nothing was dropped and the meeting never went silent.
  const std::uint64_t frames = 1 + kPumps * 2;
  EXPECT_EQ(capture_counters->samples.load(), frames * 480);
  EXPECT_EQ(them.captured_total, frames * 480);
  EXPECT_EQ(me.captured_total, frames * 480);
  EXPECT_EQ(them.uplink.size(), frames * 160);
  EXPECT_EQ(capture_counters->dropped.load(), 0u);
  EXPECT_EQ(mic_counters->dropped.load(), 0u);
  EXPECT_EQ(capture_counters->silent_frames.load(), 0u);
  EXPECT_EQ(them.voice_dropped + me.voice_dropped, 0u);
  const quality::ToneFit uplink = quality::fit_tones(std::span(them.uplink).last(32'000),
                                                     std::vector<double>{220.0}, 16'000);
  EXPECT_NEAR(uplink.amplitudes[0], 0.05, 1e-4);
  EXPECT_LT(uplink.residual_rms, 1e-5);

  // Headphones: the translation at full gain plus the meeting at the
  // original-volume gain (0.25 after the change), with no gap once the first
  // translation arrived; only the last 60 s are kept.
  EXPECT_EQ(listening_counters->samples.load(), frames * 480);
  EXPECT_LE(listening_counters->missing.load(), 3u * 480);
  EXPECT_EQ(backend.playback().total(), frames * 480);
  const std::vector<float> played = backend.playback().snapshot();
  ASSERT_EQ(played.size(), RecordedAudio::kDefaultRetained);
  const quality::ToneFit headphones = last_two_seconds(played, {kThemVoiceHz, 220.0});
  EXPECT_NEAR(headphones.amplitudes[0], kVoiceAmplitude, 1e-4);
  EXPECT_NEAR(headphones.amplitudes[1], 0.25 * 0.05, 1e-5);
  EXPECT_LT(headphones.residual_rms, 1e-5);

  // Virtual microphone: only the user's translation; the pass-through of the
  // microphone stays at gain 0.
  EXPECT_EQ(feed_counters->samples.load(), frames * 480);
  EXPECT_EQ(backend.virtual_mic().total(), frames * 480);
  const quality::ToneFit cable = last_two_seconds(backend.virtual_mic().snapshot(), {kMeVoiceHz, 220.0});
  EXPECT_NEAR(cable.amplitudes[0], kVoiceAmplitude, 1e-4);
  EXPECT_LT(cable.amplitudes[1], 1e-6);
  EXPECT_LT(cable.residual_rms, 1e-5);

  virtual_time::stop_on_virtual_time(*clock, {capture->get(), voice_io->get(), cable_feed->get()});
  EXPECT_FALSE((*capture)->is_running());
  EXPECT_FALSE((*voice_io)->is_running());
  EXPECT_FALSE((*cable_feed)->is_running());
}

}  // namespace
}  // namespace velm::audio
