/*
 * Converts speech bytes that arrive cut at arbitrary places into 16-bit samples. While the format
 * is undecided, convert first lets detect judge the carried bytes together with the new payload,
 * then takes whole samples off the front and keeps the tail in carry_ for the next call. byte_at
 * makes carry and payload read as one sequence, so both methods can index across the seam. A
 * decided format is not judged again, and reset_carry leaves it alone.
 */
#include "seed/audio.h"

#include <bit>
#include <cmath>

#include "velm/shared-types/log.h"

namespace velm::providers::seed {

namespace {

// 5 % of the non-zero words out of float range means 16-bit PCM; 128
// plausible words settle float.
constexpr std::size_t kImplausibleRatio = 20;
constexpr std::size_t kWordsToSettle = 128;
constexpr float kPlausibleMagnitude = 1.5f;

const auto& seed_log() {
  static const auto log = velm::log::logger("velm_providers::seed");
  return log;
}

}  // namespace

std::int16_t float_to_s16(float sample) {
  if (!std::isfinite(sample)) return 0;
  const float clamped = std::fmin(std::fmax(sample, -1.0f), 1.0f);
  const float scaled = std::round(clamped * 32767.0f);
  return static_cast<std::int16_t>(std::fmin(std::fmax(scaled, -32768.0f), 32767.0f));
}

void SpeechConverter::detect(std::string_view payload) {
  const std::size_t words = (carry_size_ + payload.size()) / 4;
  std::size_t non_zero = 0;
  std::size_t implausible = 0;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t bits = 0;
    // Two PCM samples 1000 and 16384 (bytes e8 03 00 40) read here as one float just over 2.0,
    // which counts as implausible.
    for (std::size_t k = 0; k < 4; ++k) bits |= std::uint32_t{byte_at(4 * w + k, payload)} << (8 * k);
    if (bits == 0) continue;
    ++non_zero;
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value) || std::fabs(value) > kPlausibleMagnitude) ++implausible;
  }
  // One implausible word in 20 gives 20 >= 20 and picks s16; one in 21 does not. Without the test
  // for implausible > 0, an all-zero payload would pass as 0 >= 0 and settle on s16.
  if (implausible > 0 && kImplausibleRatio * implausible >= non_zero) {
    format_ = Format::s16;
    velm::log::warn(*seed_log(), "TTS payload is 16-bit PCM, not the documented f32", velm::log::kv("provider", "seed"));
  } else if (non_zero >= kWordsToSettle) {
    format_ = Format::f32;
  }
}

void SpeechConverter::convert(std::string_view payload, std::vector<std::uint8_t>& out) {
  if (payload.empty()) return;
  if (format_ == Format::undecided) detect(payload);
  const std::size_t width = format_ == Format::s16 ? 2 : 4;
  const std::size_t total = carry_size_ + payload.size();
  const std::size_t samples = total / width;
  out.reserve(out.size() + samples * 2);
  for (std::size_t s = 0; s < samples; ++s) {
    const std::size_t at = s * width;
    if (width == 2) {
      out.push_back(byte_at(at, payload));
      out.push_back(byte_at(at + 1, payload));
      continue;
    }
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) bits |= std::uint32_t{byte_at(at + k, payload)} << (8 * k);
    const auto value = static_cast<std::uint16_t>(float_to_s16(std::bit_cast<float>(bits)));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  std::array<std::uint8_t, 3> rest{};
  const std::size_t rest_size = total - samples * width;
  // carry_ and carry_size_ may change only after this loop, because byte_at still reads through
  // them.
  for (std::size_t k = 0; k < rest_size; ++k) rest[k] = byte_at(samples * width + k, payload);
  carry_ = rest;
  carry_size_ = rest_size;
}

}  // namespace velm::providers::seed
