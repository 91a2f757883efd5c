// Level measurement and PCM decoding for the stream tasks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velm::audio {

// RMS level of a block in dBFS, clamped to [-100, 0]; an RMS at or below 1e-5
// is -100. Accumulated in single precision in sample order, so results are
// reproducible to the bit. A block holding NaN, and an empty block, give -100.
float level_dbfs(std::span<const float> samples);

// Appends one sample per 16-bit little-endian value (v / 32768); a trailing odd
// byte is ignored.
void append_i16_as_f32(std::span<const std::uint8_t> pcm, std::vector<float>& out);

}  // namespace velm::audio
