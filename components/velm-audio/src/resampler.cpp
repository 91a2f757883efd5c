/*
 * Converts a mono run of samples between rates, accepting input of any length although the inner
 * resampler is fed exactly chunk_ frames at a time. Whatever does not fill a chunk waits in
 * pending_ until the next call, so calls on one object must follow stream order. A null inner_
 * marks equal rates, and samples are then copied straight through.
 */
#include "velm/velm-audio/resampler.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "soxr_resampler.h"

namespace velm::audio {

Resampler::Resampler(std::size_t chunk, std::unique_ptr<SoxrResampler> inner)
    : inner_(std::move(inner)), chunk_(chunk) {
  if (inner_) {
    pending_.reserve(4 * chunk_);
    scratch_.resize(inner_->max_output());
  }
}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::expected<void, AudioError> Resampler::convert_chunk(std::span<const float> chunk, std::vector<float>& out) {
  // scratch_ was sized to max_output() at construction; only the first n frames of it are valid
  // after a call.
  const auto n = inner_->process(chunk, scratch_);
  if (!n) return std::unexpected(AudioError::resampler(n.error()));
  out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(*n));
  return {};
}

std::expected<Resampler, AudioError> resampler_new(std::uint32_t in_rate, std::uint32_t out_rate) {
  // A chunk is 10 ms of input, 441 frames at 44100 Hz. The minimum of 1 matters below 100 Hz,
  // since a zero chunk would keep the loop in resampler_process from ending.
  const std::size_t chunk = std::max<std::size_t>(1, in_rate / 100);
  if (in_rate == out_rate) return Resampler(chunk, nullptr);
  if (in_rate == 0 || out_rate == 0) {
    return std::unexpected(AudioError::resampler(fmt::format(
        "Input and output sample rates must both be > 0. Provided input: {}, provided output: {}",
        in_rate, out_rate)));
  }
  auto inner = SoxrResampler::create(in_rate, out_rate, chunk);
  if (!inner) return std::unexpected(AudioError::resampler(std::move(inner.error())));
  return Resampler(chunk, std::move(*inner));
}

std::expected<void, AudioError> resampler_process(Resampler& r, std::span<const float> input,
                                                  std::vector<float>& out) {
  if (!r.inner_) {
    out.insert(out.end(), input.begin(), input.end());
    return {};
  }
  // Complete the held-back partial chunk first, then convert whole chunks
  // straight from the input; only the remainder is copied aside.
  if (!r.pending_.empty()) {
    const std::size_t take = std::min(r.chunk_ - r.pending_.size(), input.size());
    r.pending_.insert(r.pending_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (r.pending_.size() < r.chunk_) return {};
    // On failure pending_ stays full, so the next call takes no new input before trying this chunk
    // again.
    if (auto converted = r.convert_chunk(r.pending_, out); !converted) return converted;
    r.pending_.clear();
  }
  while (input.size() >= r.chunk_) {
    if (auto converted = r.convert_chunk(input.first(r.chunk_), out); !converted) return converted;
    input = input.subspan(r.chunk_);
  }
  // Fewer than chunk_ frames are left here. With chunks of 480, an input of 1000 converts 960 and
  // holds 40, and the next call tops up with 440.
  r.pending_.assign(input.begin(), input.end());
  return {};
}

}  // namespace velm::audio
