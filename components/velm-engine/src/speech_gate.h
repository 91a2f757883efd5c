// The pump's per-tick audio arithmetic: the speech gate that decides
// whether a side is speaking, and the conversion of 48 kHz float audio into
// the 16-bit PCM a provider's uplink takes. Neither allocates once its
// buffers have grown to a tick's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velm::engine {

// A two-threshold gate with attack and release times, fed 10 ms blocks.
// Between the two thresholds neither counter moves, so a level that hovers
// there keeps the current state.
class SpeechGate {
 public:
  static constexpr float kOnDb = -42.0f;             // a block this loud counts as speech
  static constexpr float kOffDb = -50.0f;            // a block this quiet counts as silence
  static constexpr std::uint32_t kAttackMs = 30;     // speech needed to start speaking
  static constexpr std::uint32_t kReleaseMs = 400;   // silence needed to stop speaking
  static constexpr std::size_t kBlockSamples = 480;  // 10 ms at 48 kHz; the last block may be shorter
  static constexpr std::uint32_t kBlockMs = 10;      // what every block counts, whatever its length

  // Runs the gate over `samples` (48 kHz) block by block. Returns whether
  // speaking started in any of the blocks.
  bool process(std::span<const float> samples);
  bool speaking() const { return speaking_; }

 private:
  // One block at `level_db`; returns whether speaking started with it.
  bool block(float level_db);

  std::uint32_t speech_ms_ = 0;   // consecutive speech, saturating
  std::uint32_t silence_ms_ = 0;  // consecutive silence, saturating
  bool speaking_ = false;
};

// Replaces `out` with each sample as round(clamp(x, -1, 1) x 32767) in
// 16-bit little-endian form (a NaN sample becomes 0).
void encode_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out);

}  // namespace velm::engine
