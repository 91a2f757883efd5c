// Fixed-rate conversion of 32-bit float mono streams in 10 ms chunks.
//
// The stream tasks use one Resampler per direction (48 kHz to a provider's
// 16 or 24 kHz, a provider's 24 kHz voice back to 48 kHz). Input is gathered
// into chunks of in_rate / 100 frames; every complete chunk is converted at
// once, so each chunk yields chunk x out_rate / in_rate frames for the rates
// the program uses (160 per 480 for 48 -> 16 kHz, 480 per 240 for 24 -> 48
// kHz), from the first chunk on. Fewer than a chunk of frames wait for the
// next call; there is no flush. The conversion itself is libsoxr's, at
// 16-bit quality (at least 90 dB of stop-band attenuation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "velm/velm-audio/error.h"

namespace velm::audio {

class SoxrResampler;

class Resampler {
 public:
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  // Input frames per conversion step: in_rate / 100, at least 1.
  [[nodiscard]] std::size_t chunk() const { return chunk_; }
  // Whether the rates are equal and samples pass unchanged.
  [[nodiscard]] bool pass_through() const { return inner_ == nullptr; }

 private:
  friend std::expected<Resampler, AudioError> resampler_new(std::uint32_t, std::uint32_t);
  friend std::expected<void, AudioError> resampler_process(Resampler&, std::span<const float>,
                                                           std::vector<float>&);
  Resampler(std::size_t chunk, std::unique_ptr<SoxrResampler> inner);
  // Converts exactly one chunk and appends its output.
  std::expected<void, AudioError> convert_chunk(std::span<const float> chunk, std::vector<float>& out);

  std::vector<float> pending_;  // input not yet converted, fewer than chunk_ frames between calls
  std::vector<float> scratch_;  // output of one chunk
  std::unique_ptr<SoxrResampler> inner_;  // none for pass-through
  std::size_t chunk_;
};

// A resampler from in_rate to out_rate (Hz). Equal rates give a pass-through;
// otherwise a zero rate fails with a Resampler error.
std::expected<Resampler, AudioError> resampler_new(std::uint32_t in_rate, std::uint32_t out_rate);

// Appends to `out` every output frame that `input` completes. Allocates only
// when pending input or `out` must grow.
std::expected<void, AudioError> resampler_process(Resampler& resampler, std::span<const float> input,
                                                  std::vector<float>& out);

}  // namespace velm::audio
