// Fixed-ratio conversion through libsoxr, in whole chunks.
//
// libsoxr works in blocks of its own and withholds output until its filter
// has seen enough input, so what one call yields varies. This class holds
// the converted frames back by a fixed lead and hands out, per chunk of
// input, the frames that chunk is due (chunk x out / in, rounded down over
// the whole stream), from the first chunk on. The lead is the largest
// shortfall libsoxr shows over a second of silence with these rates and this
// chunk size; it is also the delay this adds (17 ms at 48 -> 16 kHz, 8 ms at
// 24 -> 48 kHz). Ratios whose block pattern repeats within that second (every
// pair of 16, 24 and 48 kHz) never fall short; for others the shortfall can
// grow by a few frames later on, and then a chunk yields that much less and
// the next one more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <soxr.h>

namespace velm::audio {

class SoxrResampler {
 public:
  static std::expected<std::unique_ptr<SoxrResampler>, std::string> create(std::uint32_t in_rate,
                                                                          std::uint32_t out_rate, std::size_t chunk);
  ~SoxrResampler();
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  // Takes exactly chunk frames; writes the frames they are due to `out` (at
  // least max_output() long) and returns their number, or libsoxr's error.
  std::expected<std::size_t, std::string> process(std::span<const float> input, std::span<float> out);

  [[nodiscard]] std::size_t max_output() const { return max_output_; }

 private:
  SoxrResampler(soxr_t soxr, std::uint32_t in_rate, std::uint32_t out_rate, std::size_t lead, std::size_t chunk);

  soxr_t soxr_;
  std::uint64_t in_rate_;
  std::uint64_t out_rate_;
  std::size_t max_output_;       // most frames one chunk is due
  std::uint64_t taken_ = 0;      // input frames taken so far
  std::uint64_t given_ = 0;      // output frames handed out so far
  std::vector<float> held_;      // converted, not yet due; starts with the lead's silence, room for libsoxr's blocks
  std::size_t held_frames_ = 0;  // frames in held_
};

}  // namespace velm::audio
