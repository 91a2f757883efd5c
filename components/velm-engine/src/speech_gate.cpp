/*
 * Measures audio block by block and turns runs of loud or quiet blocks into a speaking state kept
 * between calls; the PCM packing is independent of it.
 */
#include "speech_gate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velm/velm-audio/meter.h"

namespace velm::engine {

namespace {

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  // Compares against the maximum less `b`, since `a + b` could already have wrapped.
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

bool SpeechGate::process(std::span<const float> samples) {
  bool started = false;
  for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
    const auto block_samples = samples.subspan(at, std::min(kBlockSamples, samples.size() - at));
    // `|=` does not short-circuit, so blocks after an onset still move the counters.
    started |= block(audio::level_dbfs(block_samples));
  }
  return started;
}

bool SpeechGate::block(float level_db) {
  if (level_db >= kOnDb) {
    speech_ms_ = add_saturating(speech_ms_, kBlockMs);
    silence_ms_ = 0;
  } else if (level_db <= kOffDb) {
    silence_ms_ = add_saturating(silence_ms_, kBlockMs);
    speech_ms_ = 0;
  }
  // Decided on the state the block began with: a block can either end
  // speech or start it, never both.
  if (speaking_) {
    if (silence_ms_ >= kReleaseMs) speaking_ = false;
    return false;
  }
  // Three loud blocks reach 30 ms; blocks between the thresholds may lie among them, as they reset
  // nothing.
  if (speech_ms_ >= kAttackMs) {
    speaking_ = true;
    return true;
  }
  return false;
}

void encode_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  out.resize(samples.size() * 2);
  std::uint8_t* dst = out.data();
  for (const float x : samples) {
    // std::clamp would pass a NaN through, and converting that to an integer is undefined.
    const float clamped = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    // 0.5 gives 16383.5, which rounds away from zero to 16384 (bytes 00 40).
    const auto value = static_cast<std::int16_t>(std::clamp(std::round(clamped * 32767.0f), -32768.0f, 32767.0f));
    const auto bits = static_cast<std::uint16_t>(value);
    *dst++ = static_cast<std::uint8_t>(bits & 0xff);
    *dst++ = static_cast<std::uint8_t>(bits >> 8);
  }
}

}  // namespace velm::engine
