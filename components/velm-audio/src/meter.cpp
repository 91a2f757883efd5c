/*
 * Computes a block's RMS level in dBFS, clamped to -100 to 0, and appends little-endian 16-bit PCM
 * bytes to a float vector, ignoring an odd last byte.
 */
#include "velm/velm-audio/meter.h"

#include <cmath>

namespace velm::audio {

float level_dbfs(std::span<const float> samples) {
  float sum = -0.0f;
  for (const float s : samples) sum = sum + s * s;
  const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
  // An RMS of 0.00001 is exactly -100 dB, so silence returns here and log10 never sees zero.
  if (rms <= 0.00001f) return -100.0f;
  // fmaxf/fminf turn a NaN level (NaN samples, empty block) into -100.
  return std::fmin(std::fmax(20.0f * std::log10(rms), -100.0f), 0.0f);
}

void append_i16_as_f32(std::span<const std::uint8_t> pcm, std::vector<float>& out) {
  const std::size_t n = pcm.size() / 2;
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    out.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
  }
}

}  // namespace velm::audio
