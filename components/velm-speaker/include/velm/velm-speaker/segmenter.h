// Cuts a 16 kHz stream into pieces of speech with an adaptive energy gate:
// 20 ms frames are loud when their RMS rises clearly above a slowly rising
// noise floor and a decaying peak; a piece ends after 180 ms without a loud
// frame or at 10 s, and pieces under 200 ms are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velm::speaker {

inline constexpr std::uint32_t kSampleRate = 16'000;  // the labeler's clock, samples per second

struct SpeechPiece {
  std::vector<float> samples;  // never more than end - start
  std::uint64_t start = 0;     // sample positions on the labeler's clock
  std::uint64_t end = 0;
};

class SpeechSegmenter {
 public:
  static constexpr std::size_t kFrame = 320;              // 20 ms
  static constexpr std::uint32_t kHangoverMs = 180;       // quiet time that ends a piece
  static constexpr std::uint32_t kMinPieceMs = 200;       // shorter pieces are dropped
  static constexpr std::uint32_t kMaxPieceMs = 10'000;    // longer speech is cut here

  // Appends every piece these samples complete to `pieces`.
  void push(std::span<const float> samples, std::vector<SpeechPiece>& pieces);

  // First sample of the frame being filled.
  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] float noise_floor() const { return floor_; }

 private:
  struct OpenPiece {
    std::vector<float> samples;
    std::uint64_t start = 0;
    std::uint64_t last_loud_end = 0;
  };
  void handle_frame(std::vector<SpeechPiece>& pieces);
  bool frame_is_loud(float rms);

  std::array<float, kFrame> frame_{};
  std::size_t filled_ = 0;
  std::uint64_t position_ = 0;
  std::optional<OpenPiece> open_;
  float floor_ = 0.00045f;
  float peak_ = 0.0f;
};

}  // namespace velm::speaker
