/*
 * Checks the level meter and the decoding of 16-bit samples to float. The level cases pin both
 * ends of the scale, 0 and -100 dBFS, and two values in between; the decoding case pins byte
 * order, scaling and appending.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "velm/velm-audio/meter.h"

namespace velm::audio {
namespace {

TEST(LevelDbfs, ClampsAndFloors) {
  std::vector<float> sine(48'000);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = 0.05f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 100.0 * i / 48'000.0));
  }
  std::vector<float> with_nan(480, 0.5f);
  with_nan[17] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> block;
    float expected;
    float tolerance;
  };
  // The sine runs 100 whole cycles, so its RMS is 0.05 / sqrt(2) = 0.03536, or -29.03 dB. An RMS
  // of 1e-5 is the floor of -100, and NaN and empty blocks give the floor too.
  const Case cases[] = {
      {"zeros", std::vector<float>(480, 0.0f), -100.0f, 0.0f},
      {"full scale", {1.0f, -1.0f, 1.0f, -1.0f}, 0.0f, 0.0f},
      {"sine 0.05", sine, -29.03f, 0.01f},
      {"rms exactly 1e-5", std::vector<float>(64, 0.00001f), -100.0f, 0.0f},
      {"just above 1e-5", std::vector<float>(64, 0.000011f), -99.17f, 0.01f},
      {"over full scale", std::vector<float>(10, 2.0f), 0.0f, 0.0f},
      {"NaN", with_nan, -100.0f, 0.0f},
      {"empty", {}, -100.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float level = level_dbfs(c.block);
    // Zero tolerance asks for the exact value, as the limits must be hit exactly and not nearly.
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(level, c.expected);
    } else {
      EXPECT_NEAR(level, c.expected, c.tolerance);
    }
  }
}

TEST(AppendI16AsF32, DecodesLittleEndianAndIgnoresAnOddByte) {
  std::vector<float> out{0.5f};
  // The bytes 0x00 0x80 are 0x8000 = -32768, which gives -1.0, while the largest value stays just
  // below 1. The 0.5 already in the vector must survive.
  append_i16_as_f32(std::vector<std::uint8_t>{0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x12}, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, -1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f, -1.0f / 32768.0f}));
}

}  // namespace
}  // namespace velm::audio
