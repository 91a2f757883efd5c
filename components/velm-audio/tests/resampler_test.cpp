/*
 * Checks the resampler from two sides. The first tests pin down its buffering: how many samples
 * each call appends, what equal rates do, and which rates are refused. The last test wraps it in a
 * small adapter so that the shared tone measurements can drive it, and holds the resulting report
 * to fixed limits in decibels.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "resample_quality.h"
#include "velm/velm-audio/resampler.h"

namespace velm::audio {
namespace {

// Input is held back until a chunk of 10 ms is complete, and the remainder carries over to the
// next call. At 48000 -> 16000 a chunk is 480 samples in and 160 out, so 1000 samples give two
// chunks (320 out) and leave 40, which the next 440 complete. Equal rates skip the chunking, so 7
// samples come out at once.
TEST(Resampler, AppendsWholeChunksFromTheFirstCall) {
  struct Case {
    std::uint32_t in_rate;
    std::uint32_t out_rate;
    std::vector<std::size_t> calls;     // input samples per call
    std::vector<std::size_t> appended;  // output samples each call appends
  };
  const Case cases[] = {
      {48'000, 16'000, {100, 100, 100, 100, 100}, {0, 0, 0, 0, 160}},
      {48'000, 16'000, {1'000, 440}, {320, 160}},  // 40 pending after the first call
      {48'000, 16'000, {480, 480, 479, 1}, {160, 160, 0, 160}},
      {48'000, 24'000, {480, 960, 100}, {240, 480, 0}},
      {24'000, 48'000, {240, 100, 140, 2'400}, {480, 0, 480, 4'800}},
      {48'000, 48'000, {480, 7, 0}, {480, 7, 0}},
      {44'100, 16'000, {441, 441, 440, 1}, {160, 160, 0, 160}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
    auto resampler = resampler_new(c.in_rate, c.out_rate);
    ASSERT_TRUE(resampler.has_value());
    EXPECT_EQ(resampler->chunk(), std::max<std::size_t>(1, c.in_rate / 100));
    std::vector<float> out;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      // One output vector serves all calls of a case, so the growth per call is what counts.
      const std::size_t before = out.size();
      std::vector<float> input(c.calls[i], 0.25f);
      ASSERT_TRUE(resampler_process(*resampler, input, out).has_value());
      EXPECT_EQ(out.size() - before, c.appended[i]) << "call " << i;
    }
  }
}

TEST(Resampler, EqualRatesPassSamplesThroughUnchanged) {
  auto resampler = resampler_new(48'000, 48'000);
  ASSERT_TRUE(resampler.has_value());
  EXPECT_TRUE(resampler->pass_through());
  // 487 is no multiple of the 480-sample chunk, so buffering would hold back 7 samples. The values
  // run up to 482.5, so a clamp to full scale would show too.
  std::vector<float> input(487);
  std::iota(input.begin(), input.end(), -3.5f);
  // The sample already in the output must survive, as the call appends: 1 + 487 = 488.
  std::vector<float> out{9.0f};
  ASSERT_TRUE(resampler_process(*resampler, input, out).has_value());
  ASSERT_EQ(out.size(), 488u);
  EXPECT_EQ(std::vector<float>(out.begin() + 1, out.end()), input);
}

TEST(Resampler, ZeroRatesAreRefusedUnlessEqual) {
  const auto zero_in = resampler_new(0, 16'000);
  ASSERT_FALSE(zero_in.has_value());
  EXPECT_EQ(zero_in.error(), AudioError::resampler("Input and output sample rates must both be > 0. "
                                                   "Provided input: 0, provided output: 16000"));
  const auto zero_out = resampler_new(24'000, 0);
  ASSERT_FALSE(zero_out.has_value());
  EXPECT_EQ(audio_error_display(zero_out.error()),
            "resampler error: Input and output sample rates must both be > 0. Provided input: 24000, "
            "provided output: 0");
  // Equality wins over the zero check, so 0 -> 0 is a pass-through and no error.
  const auto both_zero = resampler_new(0, 0);
  ASSERT_TRUE(both_zero.has_value());
  EXPECT_TRUE(both_zero->pass_through());
}

// Our resampler behind the interface the quality measurements drive.
struct Ours {
  Resampler resampler;
  std::vector<float> process(std::span<const float> chunk) {
    std::vector<float> out;
    EXPECT_TRUE(resampler_process(resampler, chunk, out).has_value());
    return out;
  }
};

// Dereferences the result unchecked, so the rates must be ones that resampler_new accepts.
Ours make_ours(std::uint32_t in_rate, std::uint32_t out_rate) { return Ours{*resampler_new(in_rate, out_rate)}; }

// Goals: ripple under 0.1 dB up to 0.45 of the lower rate, at least 90 dB of
// stop-band (or image) attenuation, and a clean 1 kHz tone.
TEST(Resampler, MeetsItsQualityGoals) {
  struct Case {
    std::uint32_t in_rate;
    std::uint32_t out_rate;
  };
  // Two cases go down and two go up, so both stop-band leakage and images are measured. For 48000
  // -> 16000 the pass band ends at 7200 Hz and the stop-band tones run from 8800 to 22800 Hz.
  for (const Case c : {Case{48'000, 16'000}, Case{24'000, 48'000}, Case{48'000, 24'000}, Case{44'100, 48'000}}) {
    SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
    const quality::Report report = quality::measure(make_ours, c.in_rate, c.out_rate);
    RecordProperty("ripple_db", std::to_string(report.ripple_db));
    EXPECT_LT(report.ripple_db, 0.1);
    EXPECT_GE(report.attenuation_db, 90.0);
    EXPECT_GE(report.snr_db, 90.0);
    std::printf("%u -> %u: ripple %.5f dB, attenuation %.1f dB, 1 kHz SNR %.1f dB\n", c.in_rate, c.out_rate,
                report.ripple_db, report.attenuation_db, report.snr_db);
  }
}

}  // namespace
}  // namespace velm::audio
