// Synchronous fixed-ratio resampler by overlap-add in the frequency domain.
//
// Each block of B_in input frames is low-pass filtered and resampled in one
// step: it is zero-padded to N_in, transformed, multiplied by the filter's
// spectrum, cut (or zero-extended) to N_out = N_in x out / in bins and
// transformed back; the N_out output frames are overlap-added, so every
// block yields exactly B_out frames, from the first block on. B_in and B_out
// span whole periods of the rate ratio, so the ratio is exact and nothing
// drifts.
//
// The filter is a Kaiser-windowed sinc at the input rate with N_in - B_in + 1
// taps, the most that keeps the linear convolution inside the transform. Its
// pass band ends at 0.45 and its stop band starts at 0.5 of the lower rate
// (the lower Nyquist frequency, where the spectrum is cut); its attenuation is
// what the length buys, at least 93 dB. N_in is the size of KissFFT's fast
// radices (2, 3, 5) that allows that at the least estimated cost: 900 -> 300
// for 48 -> 16 kHz, 360 -> 720 for 24 -> 48 kHz. Delay: (N_in - B_in) / 2
// input frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <kiss_fftr.h>

namespace velm::audio {

class FftResampler {
 public:
  // chunk: input frames per call; sub_chunks: the block covers chunk / sub_chunks
  // frames (rounded up to whole ratio periods).
  static std::expected<std::unique_ptr<FftResampler>, std::string> create(
      std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk, std::size_t sub_chunks);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  // Takes exactly chunk() frames; writes the frames they complete to out
  // (at least max_output() long) and returns their number.
  std::size_t process(std::span<const float> input, std::span<float> out);

  [[nodiscard]] std::size_t chunk() const { return chunk_; }
  [[nodiscard]] std::size_t max_output() const { return max_output_; }

 private:
  FftResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out, std::size_t fft_in,
               std::size_t fft_out);
  void run_block(float* out);

  std::size_t chunk_;      // input frames per call
  std::size_t block_in_;   // input frames per transform block
  std::size_t block_out_;  // output frames per transform block
  std::size_t fft_in_;     // forward transform size, real points
  std::size_t fft_out_;    // inverse transform size, real points
  std::size_t max_output_; // most frames one call can produce
  std::size_t filled_ = 0; // input frames gathered towards the next block
  kiss_fftr_cfg forward_ = nullptr;
  kiss_fftr_cfg inverse_ = nullptr;
  std::vector<kiss_fft_cpx> filter_;        // filter spectrum, scaled by 1 / fft_in_
  std::vector<float> time_in_;              // block, then zero padding
  std::vector<kiss_fft_cpx> spectrum_in_;   // fft_in_ / 2 + 1 bins
  std::vector<kiss_fft_cpx> spectrum_out_;  // fft_out_ / 2 + 1 bins
  std::vector<float> time_out_;             // fft_out_ frames
  std::vector<float> overlap_;              // tail of the previous block, fft_out_ - block_out_ frames
};

}  // namespace velm::audio
