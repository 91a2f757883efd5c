#pragma once

// The synthesized speech of a Seed session, converted to the engine's
// 16-bit PCM. The service documents 32-bit float samples but has been seen
// to send 16-bit PCM, so the first payloads decide which it is; the choice
// then holds for the session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velm::providers::seed {

class SpeechConverter {
 public:
  enum class Format : std::uint8_t { undecided, f32, s16 };

  // Appends the whole samples of `payload` (after the bytes carried from the
  // last one) to `out` as 16-bit little-endian PCM; the bytes of a partial
  // last sample are carried over. An undecided payload converts as float.
  void convert(std::string_view payload, std::vector<std::uint8_t>& out);
  // Forgets the carried bytes (a new piece of speech starts).
  void reset_carry() { carry_size_ = 0; }

  Format format() const { return format_; }

 private:
  void detect(std::string_view payload);
  std::uint8_t byte_at(std::size_t i, std::string_view payload) const {
    return i < carry_size_ ? carry_[i] : static_cast<std::uint8_t>(payload[i - carry_size_]);
  }

  std::array<std::uint8_t, 3> carry_{};  // at most one sample less a byte
  std::size_t carry_size_ = 0;
  Format format_ = Format::undecided;
};

// One float sample as 16-bit: NaN and infinities are silence, the rest
// clamps to [-1, 1] and scales by 32767, rounding half away from zero.
std::int16_t float_to_s16(float sample);

}  // namespace velm::providers::seed
