// Measures a resampler on pure tones: pass-band ripple, stop-band (or image)
// attenuation and the SNR of a 1 kHz tone. Shared by the unit test, which
// holds our resampler to its goals, and the benchmark, which runs the same
// signals through the yardstick libraries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace velm::audio::quality {

inline constexpr double kAmplitude = 0.5;

// Least-squares fit of a cosine and a sine at each of `freqs` plus a constant,
// all at once (a fit of one frequency alone would pick up the leakage of a
// strong tone at another). Gives the amplitude per frequency and the RMS of
// what the fit leaves over.
struct ToneFit {
  std::vector<double> amplitudes;
  double residual_rms = 0.0;
};

inline ToneFit fit_tones(std::span<const float> x, std::span<const double> freqs, double rate) {
  const std::size_t k = 2 * freqs.size() + 1;
  std::vector<double> m(k * (k + 1), 0.0);  // normal equations, augmented
  std::vector<double> basis(k);
  auto fill_basis = [&](std::size_t n) {
    for (std::size_t f = 0; f < freqs.size(); ++f) {
      const double phase = 2.0 * std::numbers::pi * freqs[f] / rate * static_cast<double>(n);
      basis[2 * f] = std::cos(phase);
      basis[2 * f + 1] = std::sin(phase);
    }
    basis[k - 1] = 1.0;
  };
  for (std::size_t n = 0; n < x.size(); ++n) {
    fill_basis(n);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) m[i * (k + 1) + j] += basis[i] * basis[j];
      m[i * (k + 1) + k] += basis[i] * x[n];
    }
  }
  // Gaussian elimination with partial pivoting.
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < k; ++r) {
      if (std::abs(m[r * (k + 1) + col]) > std::abs(m[pivot * (k + 1) + col])) pivot = r;
    }
    for (std::size_t c = 0; c <= k; ++c) std::swap(m[col * (k + 1) + c], m[pivot * (k + 1) + c]);
    for (std::size_t r = 0; r < k; ++r) {
      if (r == col) continue;
      const double factor = m[r * (k + 1) + col] / m[col * (k + 1) + col];
      for (std::size_t c = col; c <= k; ++c) m[r * (k + 1) + c] -= factor * m[col * (k + 1) + c];
    }
  }
  std::vector<double> coef(k);
  for (std::size_t i = 0; i < k; ++i) coef[i] = m[i * (k + 1) + k] / m[i * (k + 1) + i];
  ToneFit fit;
  for (std::size_t f = 0; f < freqs.size(); ++f) fit.amplitudes.push_back(std::hypot(coef[2 * f], coef[2 * f + 1]));
  double residual = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    fill_basis(n);
    double model = 0.0;
    for (std::size_t i = 0; i < k; ++i) model += coef[i] * basis[i];
    residual += (x[n] - model) * (x[n] - model);
  }
  fit.residual_rms = std::sqrt(residual / static_cast<double>(x.size()));
  return fit;
}

inline double rms(std::span<const float> x) {
  double sum = 0.0;
  for (const float s : x) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

inline double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-30)); }

// Runs one second of a tone through a fresh resampler in 10 ms chunks and
// returns the output after its first 100 ms (start-up transient and delay).
// `make` gives an object whose process(chunk) returns the output of one chunk.
template <typename Make>
std::vector<float> run_tone(Make& make, std::uint32_t in_rate, std::uint32_t out_rate, double freq) {
  auto resampler = make(in_rate, out_rate);
  const std::size_t chunk = in_rate / 100;
  std::vector<float> input(chunk);
  std::vector<float> output;
  for (std::size_t c = 0; c < 100; ++c) {
    for (std::size_t i = 0; i < chunk; ++i) {
      const double n = static_cast<double>(c * chunk + i);
      input[i] = static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * freq * n / in_rate));
    }
    const std::vector<float> produced = resampler.process(input);
    output.insert(output.end(), produced.begin(), produced.end());
  }
  const std::size_t skip = std::min<std::size_t>(out_rate / 10, output.size());
  output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(skip));
  return output;
}

struct Report {
  double ripple_db = 0.0;       // max - min gain over the pass band
  double attenuation_db = 0.0;  // worst rejection of what must not pass, positive
  double snr_db = 0.0;          // 1 kHz tone against everything else
};

// Pass band: up to 0.45 of the lower rate (0.9 of the lower Nyquist).
// Stop band, down-sampling: tones from 1.1 x the output Nyquist up to 0.95 x
// the input Nyquist, whose whole output is leakage. Up-sampling: the images
// (at in_rate - f) of pass-band tones.
template <typename Make>
Report measure(Make&& make, std::uint32_t in_rate, std::uint32_t out_rate) {
  Report report;
  const double low = std::min(in_rate, out_rate);
  const double pass_edge = 0.45 * low;
  double gain_min = 1e9;
  double gain_max = -1e9;
  double worst_rejection = 1e9;
  for (int k = 0; k <= 24; ++k) {
    const double f = 100.0 + (pass_edge - 100.0) * k / 24.0;
    const std::vector<float> out = run_tone(make, in_rate, out_rate, f);
    const double tone_and_image[] = {f, static_cast<double>(in_rate) - f};
    const ToneFit fit = fit_tones(out, std::span(tone_and_image, out_rate > in_rate ? 2 : 1), out_rate);
    const double gain = db(fit.amplitudes[0] / kAmplitude);
    gain_min = std::min(gain_min, gain);
    gain_max = std::max(gain_max, gain);
    if (out_rate > in_rate) worst_rejection = std::min(worst_rejection, -db(fit.amplitudes[1] / kAmplitude));
  }
  if (out_rate < in_rate) {
    const double from = 1.1 * out_rate / 2.0;
    const double to = 0.95 * in_rate / 2.0;
    for (int k = 0; k <= 24; ++k) {
      const double f = from + (to - from) * k / 24.0;
      const std::vector<float> out = run_tone(make, in_rate, out_rate, f);
      worst_rejection = std::min(worst_rejection, -db(rms(out) / (kAmplitude / std::numbers::sqrt2)));
    }
  }
  const std::vector<float> out = run_tone(make, in_rate, out_rate, 1000.0);
  const double one_khz[] = {1000.0};
  const ToneFit fit = fit_tones(out, one_khz, out_rate);
  report.ripple_db = gain_max - gain_min;
  report.attenuation_db = worst_rejection;
  report.snr_db = db((fit.amplitudes[0] / std::numbers::sqrt2) / fit.residual_rms);
  return report;
}

}  // namespace velm::audio::quality
