/*
 * Converts a mono float stream between two fixed rates with libsoxr and evens out its irregular
 * block output. A throwaway resampler is first run over silence to measure how far libsoxr falls
 * behind, then the real one starts with that many zero frames queued in front. Each process() call
 * appends what libsoxr yields to the queue and takes off its front what the running totals say is
 * due, so queue and totals carry over from call to call.
 */
#include "soxr_resampler.h"

#include <algorithm>
#include <cstring>

namespace velm::audio {
namespace {

// Output due for `taken` input frames, rounded down.
std::uint64_t due(std::uint64_t taken, std::uint64_t in_rate, std::uint64_t out_rate) {
  // Multiplying before the one division keeps the fraction: at 44100 -> 16000 Hz, 441 frames give
  // 160 and 440 give 159. Callers pass the stream's running total, so rounding never adds up over
  // chunks.
  return taken * out_rate / in_rate;
}

struct SoxrDeleter {
  void operator()(soxr* soxr) const { soxr_delete(soxr); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

// 16-bit quality (at least 90 dB of stop-band attenuation) with the pass band
// to 0.9 of the lower Nyquist frequency. Small transforms keep libsoxr's
// blocks, and so the lead, short: at 24 -> 48 kHz about 8 ms instead of 18.
std::expected<SoxrPtr, std::string> make_soxr(std::uint32_t in_rate, std::uint32_t out_rate) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
  quality.passband_end = 0.9;
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = 6;
  runtime.log2_large_dft_size = 8;
  soxr_error_t error = nullptr;
  SoxrPtr soxr(soxr_create(in_rate, out_rate, 1, &error, &io, &quality, &runtime));
  if (error != nullptr) return std::unexpected(std::string(error));
  return soxr;
}

}  // namespace

// The lead is the largest shortfall of a resampler without one over a
// second of silence.
std::expected<std::unique_ptr<SoxrResampler>, std::string> SoxrResampler::create(std::uint32_t in_rate,
                                                                                 std::uint32_t out_rate,
                                                                                 std::size_t chunk) {
  auto probe = make_soxr(in_rate, out_rate);
  if (!probe) return std::unexpected(probe.error());
  // release() hands the handle to the measuring object, whose destructor deletes it. Its lead is
  // 0, so it shows libsoxr's bare shortfall.
  SoxrResampler measuring(probe->release(), in_rate, out_rate, 0, chunk);
  const std::vector<float> silence(chunk, 0.0F);
  std::vector<float> out(measuring.max_output());
  std::uint64_t lead = 0;
  while (measuring.taken_ < in_rate) {
    if (auto given = measuring.process(silence, out); !given) return std::unexpected(given.error());
    // The difference cannot wrap below zero, because process() never gives more than is due.
    lead = std::max(lead, due(measuring.taken_, in_rate, out_rate) - measuring.given_);
  }
  // A second handle is needed because the probe's filter and totals already contain the silence.
  auto soxr = make_soxr(in_rate, out_rate);
  if (!soxr) return std::unexpected(soxr.error());
  return std::unique_ptr<SoxrResampler>(
      new SoxrResampler(soxr->release(), in_rate, out_rate, static_cast<std::size_t>(lead), chunk));
}

SoxrResampler::SoxrResampler(soxr_t soxr, std::uint32_t in_rate, std::uint32_t out_rate, std::size_t lead,
                             std::size_t chunk)
    : soxr_(soxr),
      in_rate_(in_rate),
      out_rate_(out_rate),
      max_output_(static_cast<std::size_t>((chunk * std::uint64_t{out_rate} + in_rate - 1) / in_rate)),
      held_(lead + 4 * max_output_ + 1024, 0.0F),
      held_frames_(lead) {}

SoxrResampler::~SoxrResampler() { soxr_delete(soxr_); }

std::expected<std::size_t, std::string> SoxrResampler::process(std::span<const float> input, std::span<float> out) {
  while (!input.empty()) {
    std::size_t used = 0;
    std::size_t made = 0;
    // libsoxr may take only part of the input, so the loop offers the rest again. Output goes
    // behind the frames still held.
    if (const soxr_error_t error = soxr_process(soxr_, input.data(), input.size(), &used,
                                                held_.data() + held_frames_, held_.size() - held_frames_, &made)) {
      return std::unexpected(std::string(error));
    }
    held_frames_ += made;
    taken_ += used;
    input = input.subspan(used);
    if (used == 0 && made == 0) return std::unexpected(std::string("the resampler took no input"));
  }
  const auto frames = static_cast<std::size_t>(
      std::min<std::uint64_t>({due(taken_, in_rate_, out_rate_) - given_, held_frames_, out.size()}));
  std::copy_n(held_.begin(), frames, out.begin());
  // The kept frames move to the front; source and target can overlap, which memcpy does not allow.
  std::memmove(held_.data(), held_.data() + frames, (held_frames_ - frames) * sizeof(float));
  held_frames_ -= frames;
  given_ += frames;
  return frames;
}

}  // namespace velm::audio
