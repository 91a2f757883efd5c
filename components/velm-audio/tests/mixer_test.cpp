/*
 * Checks how the mixer sums ring-backed sources into a frame and how the fan-out copies one frame
 * into several rings. Tests fill rings through the producers, run one or more frames and then read
 * the output, the ring levels and the shared counters. Gain and counters carry over between
 * frames, so the order of pushes, gain changes and mixes matters in each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "velm/velm-audio/mixer.h"

namespace velm::audio {
namespace {

// A ring holding `count` copies of `value`, read by a new mixer source.
struct Source {
  // The mixer owns the consumer; the test keeps these two ends so that it can add samples and
  // change the gain between frames.
  RingProducer producer;
  std::shared_ptr<SharedGain> gain;
};

Source add_source(Mixer& mixer, std::size_t capacity, const std::vector<float>& samples, float gain,
                  std::optional<std::size_t> cap = std::nullopt) {
  auto [producer, consumer] = make_sample_ring(capacity);
  producer.push(samples);
  auto shared = std::make_shared<SharedGain>(gain);
  mixer.sources.emplace_back(std::move(consumer), shared, cap);
  return {std::move(producer), shared};
}

TEST(Mixer, NoSourcesGiveSilenceCountedAsMissing) {
  Mixer mixer;
  // The buffer starts at 7 so that the test fails if the mixer adds to old contents or leaves them
  // alone.
  std::vector<float> out(480, 7.0f);
  mix_into(mixer, out);
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
  EXPECT_EQ(mixer.counters->missing.load(), 480u);
  EXPECT_EQ(mixer.counters->samples.load(), 480u);
}

TEST(Mixer, ShortSourceLeavesSilenceAtTheEndAndCountsTheGap) {
  Mixer mixer;
  Source a = add_source(mixer, 1000, std::vector<float>(300, 0.25f), 1.0f);
  std::vector<float> out(480);
  mix_into(mixer, out);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[299], 0.25f);
  EXPECT_EQ(out[300], 0.0f);
  EXPECT_EQ(mixer.counters->missing.load(), 180u);

  // A second source that covers the whole frame leaves nothing missing.
  a.producer.push(std::vector<float>(300, 0.25f));
  // The first source again covers 300 samples and this one all 480, so each position has at least
  // one source and the missing count stays at 180.
  Source b = add_source(mixer, 1000, std::vector<float>(480, 0.5f), 1.0f);
  mix_into(mixer, out);
  EXPECT_EQ(out[0], 0.75f);
  EXPECT_EQ(out[479], 0.5f);
  EXPECT_EQ(mixer.counters->missing.load(), 180u);
  EXPECT_EQ(mixer.counters->samples.load(), 960u);
}

TEST(Mixer, BacklogAboveCapPlusFrameIsCutToCap) {
  struct Case {
    std::size_t backlog;
    std::size_t left_after_mix;
  };
  // With a cap of 4800 and a frame of 480, the limit is 5280. A backlog of 5280 is left alone and
  // ends at 4800 after the mix; 5281 is first cut to 4800 and ends at 4320.
  for (const Case c : {Case{4'800, 4'320}, Case{5'280, 4'800}, Case{5'281, 4'320}, Case{20'000, 4'320}}) {
    SCOPED_TRACE(c.backlog);
    Mixer mixer;
    auto [producer, consumer] = make_sample_ring(24'000);
    std::vector<float> ramp(c.backlog);
    // Each sample has its own value, so the output shows where reading began. Values stay below 1
    // and are exact in a float, so neither clamping nor rounding blurs the check.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 32'768.0f;
    producer.push(ramp);
    mixer.sources.emplace_back(std::move(consumer), std::make_shared<SharedGain>(1.0f), 4'800);
    std::vector<float> out(480);
    mix_into(mixer, out);
    EXPECT_EQ(mixer.sources[0].consumer.available(), c.left_after_mix);
    // The newest samples stay: the frame starts where the kept backlog began.
    const std::size_t first = c.backlog - c.left_after_mix - 480;
    // For a backlog of 5281 the start is 5281 - 4320 - 480 = 481, so the 481 oldest samples were
    // skipped.
    EXPECT_EQ(out[0], ramp[first]);
  }
}

// Gain glide: one-pole step of 0.002 per sample towards the target.
TEST(Mixer, GainGlidesAndContinuesAcrossFrames) {
  Mixer mixer;
  Source s = add_source(mixer, 4'000, std::vector<float>(2'000, 1.0f), 0.0f);
  s.gain->store(1.0f);
  std::vector<float> first(240);
  std::vector<float> second(240);
  mix_into(mixer, first);
  mix_into(mixer, second);
  for (const std::size_t k : {0u, 1u, 99u, 239u}) {
    // The input is 1, so the output is the gain itself. Each step closes 0.002 of the remaining
    // gap, which leaves 0.998^(k + 1) after sample k: the first sample is already 0.002.
    EXPECT_NEAR(first[k], 1.0 - std::pow(0.998, k + 1), 2e-6) << k;
  }
  // The second frame goes on from step 241; a glide restarted per frame would give 0.002 here.
  EXPECT_NEAR(second[0], 1.0 - std::pow(0.998, 241), 2e-6);
  EXPECT_NEAR(second[239], 1.0 - std::pow(0.998, 480), 2e-6);

  // One frame of 480 glides to the same bits as two frames of 240.
  Mixer whole;
  Source w = add_source(whole, 4'000, std::vector<float>(480, 1.0f), 0.0f);
  w.gain->store(1.0f);
  std::vector<float> out(480);
  mix_into(whole, out);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 240), first);
  EXPECT_EQ(std::vector<float>(out.begin() + 240, out.end()), second);
}

TEST(Mixer, IdleSourceTakesTheNewGainAtOnce) {
  Mixer mixer;
  Source s = add_source(mixer, 1'000, {}, 0.0f);
  s.gain->store(0.5f);
  std::vector<float> out(480);
  mix_into(mixer, out);  // empty: the glide is skipped
  s.producer.push(std::vector<float>(480, 1.0f));
  mix_into(mixer, out);
  // Had the glide only begun with this frame, the first sample would be 0.5 x 0.002 = 0.001.
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[479], 0.5f);
}

TEST(Mixer, ClampsSumsButKeepsNaN) {
  Mixer mixer;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The pairs sum to 1.5, -1.5, 0.5 and NaN: one beyond each limit, one inside, and one that
  // clamping must not turn into a number.
  Source a = add_source(mixer, 16, {0.75f, -0.75f, 0.25f, nan}, 1.0f);
  Source b = add_source(mixer, 16, {0.75f, -0.75f, 0.25f, 0.0f}, 1.0f);
  // The gains start at their targets, so the sums are exact.
  std::vector<float> out(4);
  mix_into(mixer, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[2], 0.5f);
  EXPECT_TRUE(std::isnan(out[3]));
}

// ---- FanOut ----

TEST(FanOut, FullRingDropsWhileOthersTakeTheFrame) {
  FanOut fan_out;
  auto [full_p, full_c] = make_sample_ring(4);
  auto [empty_p, empty_c] = make_sample_ring(1'000);
  full_p.push(std::vector<float>(4, 1.0f));
  fan_out.outputs.push_back(std::move(full_p));
  fan_out.outputs.push_back(std::move(empty_p));
  const std::vector<float> frame(480, 0.5f);
  // The first ring has no room and loses all 480 samples, while the second must still get the
  // complete frame.
  fan_out_push(fan_out, frame, 42);
  EXPECT_EQ(empty_c.available(), 480u);
  EXPECT_EQ(fan_out.counters->dropped.load(), 480u);
  EXPECT_EQ(fan_out.counters->samples.load(), 480u);  // once per push, not per ring
  EXPECT_EQ(fan_out.counters->last_timestamp_ns.load(), 42u);

  // A ring with partial room keeps the oldest samples of the frame.
  full_c.skip(3);
  // After the skip the full ring holds one old sample and has room for three, so 2, 3 and 4 go in
  // and 5 is lost: 480 + 1 = 481 dropped.
  fan_out_push(fan_out, std::vector<float>{2.0f, 3.0f, 4.0f, 5.0f}, 43);
  EXPECT_EQ(fan_out.counters->dropped.load(), 481u);
  std::vector<float> held(4);
  ASSERT_EQ(full_c.pop(held), 4u);
  EXPECT_EQ(held, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

TEST(FanOut, CountsConsecutiveSilentFrames) {
  FanOut fan_out;
  auto [producer, consumer] = make_sample_ring(10'000);
  fan_out.outputs.push_back(std::move(producer));
  const std::vector<float> zeros(480, 0.0f);
  std::vector<float> one_sound = zeros;
  // Silence means exactly zero and not merely quiet, so even this tiny value ends the run.
  one_sound[200] = 1e-30f;
  std::vector<float> nan_frame = zeros;
  nan_frame[0] = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    std::vector<float> frame;
    std::uint64_t silent_after;
  };
  // An empty frame and one of negative zeros both count as silent. NaN is not equal to zero, so it
  // resets the count like sound does.
  const Step steps[] = {{zeros, 1}, {zeros, 2}, {zeros, 3}, {one_sound, 0}, {{}, 1},
                        {std::vector<float>(3, -0.0f), 2}, {nan_frame, 0}};
  for (const Step& step : steps) {
    fan_out_push(fan_out, step.frame, 0);
    EXPECT_EQ(fan_out.counters->silent_frames.load(), step.silent_after);
  }
}

}  // namespace
}  // namespace velm::audio
