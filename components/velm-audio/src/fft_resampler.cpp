#include "fft_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <optional>
#include <utility>

namespace velm::audio {
namespace {

// The pass band ends at 0.45 and the stop band starts at 0.5 (the Nyquist
// frequency) of the lower rate; the spectrum is cut there.
constexpr double kPassEdge = 0.45;
constexpr double kStopEdge = 0.5;
// Least stop-band attenuation worth a transform size, and the most a longer
// filter is designed for (single-precision transforms do not reach further).
constexpr double kMinAttenuationDb = 93.0;
constexpr double kMaxAttenuationDb = 120.0;

// Kaiser's relation between attenuation (dB), transition width (rad/sample)
// and filter length.
double kaiser_taps_minus_one(double attenuation_db, double transition) {
  return (attenuation_db - 7.95) / (2.285 * transition);
}
double kaiser_attenuation(std::size_t taps, double transition) {
  return 7.95 + 2.285 * transition * static_cast<double>(taps - 1);
}

// Modified Bessel function of the first kind, order 0 (power series).
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200 && term > sum * 1e-17; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Low-pass taps at the input rate with unity gain at DC: cut-off halfway
// through the transition band, Kaiser window for the attenuation the length
// buys.
std::vector<float> design_filter(std::size_t taps, double transition, double cutoff) {
  const double a = std::min(kaiser_attenuation(taps, transition), kMaxAttenuationDb);
  const double beta = a > 50.0 ? 0.1102 * (a - 8.7) : 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
  const double centre = static_cast<double>(taps - 1) / 2.0;
  std::vector<double> h(taps);
  for (std::size_t n = 0; n < taps; ++n) {
    const double t = static_cast<double>(n) - centre;
    const double sinc = t == 0.0 ? cutoff / std::numbers::pi : std::sin(cutoff * t) / (std::numbers::pi * t);
    const double r = centre > 0.0 ? t / centre : 0.0;
    h[n] = sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
  }
  const double dc = std::accumulate(h.begin(), h.end(), 0.0);
  std::vector<float> taps_f(taps);
  std::transform(h.begin(), h.end(), taps_f.begin(), [dc](double v) { return static_cast<float>(v / dc); });
  return taps_f;
}

// Rough cost of a KissFFT real transform of n points (n even): its complex
// half-size is split into radix-4 stages first, then 2, 3 and 5; each stage
// costs about the same per point, a little less for radix 2, and a post-pass
// untangles the real spectrum. Sizes with another prime factor are not used.
std::optional<double> real_fft_cost(std::size_t n) {
  std::size_t m = n / 2;
  double per_point = 1.0;  // the real-spectrum post-pass
  for (const auto& [radix, weight] : {std::pair{4u, 2.0}, std::pair{2u, 1.3}, std::pair{3u, 1.7}, std::pair{5u, 1.9}}) {
    while (m % radix == 0) {
      m /= radix;
      per_point += weight;
    }
  }
  if (m != 1) return std::nullopt;
  return per_point * static_cast<double>(n / 2);
}

// The cheapest pair of transform sizes for a block: long enough for the
// linear convolution with a filter of at least kMinAttenuationDb, a whole
// number of ratio periods, even on both sides. 2 x block_in always qualifies.
std::size_t transform_size(std::size_t block_in, std::size_t period_in, std::size_t period_out,
                           double transition) {
  const auto min_taps = static_cast<std::size_t>(std::ceil(kaiser_taps_minus_one(kMinAttenuationDb, transition))) + 1;
  std::size_t best = 2 * block_in;
  std::optional<double> best_cost;
  for (std::size_t n = block_in + min_taps - 1; n <= 2 * block_in; ++n) {
    if (n % period_in != 0 || n % 2 != 0) continue;
    const std::size_t n_out = n / period_in * period_out;
    if (n_out % 2 != 0) continue;
    const auto cost_in = real_fft_cost(n);
    const auto cost_out = real_fft_cost(n_out);
    if (!cost_in || !cost_out) continue;
    if (!best_cost || *cost_in + *cost_out < *best_cost) {
      best = n;
      best_cost = *cost_in + *cost_out;
    }
  }
  return best;
}

}  // namespace

std::expected<std::unique_ptr<FftResampler>, std::string> FftResampler::create(
    std::uint32_t in_rate, std::uint32_t out_rate, std::size_t chunk, std::size_t sub_chunks) {
  const std::uint64_t g = std::gcd(in_rate, out_rate);
  const std::size_t period_in = in_rate / g;
  const std::size_t period_out = out_rate / g;
  const std::size_t sub_chunk = std::max<std::size_t>(1, chunk / sub_chunks);
  const std::size_t periods = std::max<std::size_t>(1, (sub_chunk + period_in - 1) / period_in);
  const std::size_t block_in = periods * period_in;

  const double low_rate = std::min(in_rate, out_rate);
  const double transition = 2.0 * std::numbers::pi * (kStopEdge - kPassEdge) * low_rate / in_rate;
  const double cutoff = std::numbers::pi * (kPassEdge + kStopEdge) * low_rate / in_rate;
  const std::size_t fft_in = transform_size(block_in, period_in, period_out, transition);
  std::unique_ptr<FftResampler> r(
      new FftResampler(chunk, block_in, periods * period_out, fft_in, fft_in / period_in * period_out));

  r->forward_ = kiss_fftr_alloc(static_cast<int>(r->fft_in_), 0, nullptr, nullptr);
  r->inverse_ = kiss_fftr_alloc(static_cast<int>(r->fft_out_), 1, nullptr, nullptr);
  if (r->forward_ == nullptr || r->inverse_ == nullptr) {
    return std::unexpected(std::string("cannot allocate the FFT plans"));
  }
  // The longest filter whose convolution with a block fits the transform.
  const std::vector<float> taps = design_filter(r->fft_in_ - r->block_in_ + 1, transition, cutoff);
  std::copy(taps.begin(), taps.end(), r->time_in_.begin());
  kiss_fftr(r->forward_, r->time_in_.data(), r->filter_.data());
  // The filter's spectrum also carries the inverse transform's missing 1/N.
  const float scale = 1.0f / static_cast<float>(r->fft_in_);
  for (kiss_fft_cpx& bin : r->filter_) {
    bin.r *= scale;
    bin.i *= scale;
  }
  std::fill(r->time_in_.begin(), r->time_in_.end(), 0.0f);
  return r;
}

FftResampler::FftResampler(std::size_t chunk, std::size_t block_in, std::size_t block_out, std::size_t fft_in,
                           std::size_t fft_out)
    : chunk_(chunk),
      block_in_(block_in),
      block_out_(block_out),
      fft_in_(fft_in),
      fft_out_(fft_out),
      max_output_((block_in - 1 + chunk) / block_in * block_out),
      filter_(fft_in / 2 + 1),
      time_in_(fft_in, 0.0f),
      spectrum_in_(fft_in / 2 + 1),
      spectrum_out_(fft_out / 2 + 1, kiss_fft_cpx{0.0f, 0.0f}),
      time_out_(fft_out),
      overlap_(fft_out - block_out, 0.0f) {}

FftResampler::~FftResampler() {
  kiss_fftr_free(forward_);
  kiss_fftr_free(inverse_);
}

std::size_t FftResampler::process(std::span<const float> input, std::span<float> out) {
  std::size_t produced = 0;
  while (!input.empty()) {
    const std::size_t take = std::min(input.size(), block_in_ - filled_);
    std::copy_n(input.begin(), take, time_in_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += take;
    input = input.subspan(take);
    if (filled_ == block_in_) {
      run_block(out.data() + produced);
      produced += block_out_;
      filled_ = 0;
    }
  }
  return produced;
}

void FftResampler::run_block(float* out) {
  // time_in_ beyond the block stays zero: the padding for the linear convolution.
  kiss_fftr(forward_, time_in_.data(), spectrum_in_.data());
  // Bins below the lower Nyquist frequency carry over; the rest (stop band
  // of the filter) stay zero from construction. Both transforms share the
  // bin spacing.
  const std::size_t kept = std::min(fft_in_, fft_out_) / 2;
  for (std::size_t k = 0; k < kept; ++k) {
    const kiss_fft_cpx x = spectrum_in_[k];
    const kiss_fft_cpx h = filter_[k];
    spectrum_out_[k].r = x.r * h.r - x.i * h.i;
    spectrum_out_[k].i = x.r * h.i + x.i * h.r;
  }
  kiss_fftri(inverse_, spectrum_out_.data(), time_out_.data());
  // The tail (the filter's length, at most one block) overlaps the next block.
  const std::size_t tail = overlap_.size();
  for (std::size_t j = 0; j < tail; ++j) out[j] = time_out_[j] + overlap_[j];
  std::copy(time_out_.begin() + static_cast<std::ptrdiff_t>(tail), time_out_.begin() + static_cast<std::ptrdiff_t>(block_out_),
            out + tail);
  std::copy(time_out_.begin() + static_cast<std::ptrdiff_t>(block_out_), time_out_.end(), overlap_.begin());
}

}  // namespace velm::audio
