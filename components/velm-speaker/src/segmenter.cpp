/*
 * Cuts a stream of samples into pieces of speech. Samples gather in a fixed frame until it is
 * full; its loudness is then judged against a running floor and peak, and the verdict opens,
 * extends or closes a single open piece. Partial frame, levels, position and open piece all carry
 * over between pushes, so audio must arrive in order, but how it is split across calls does not
 * matter.
 */
#include "velm/velm-speaker/segmenter.h"

#include <algorithm>
#include <cmath>

namespace velm::speaker {

namespace {

constexpr std::uint64_t ms_to_samples(std::uint32_t ms) { return std::uint64_t{ms} * (kSampleRate / 1000); }

constexpr float kFloorRise = 1.002f;    // per frame at or above the floor: 0.2 %
constexpr float kFloorMin = 0.000001f;
constexpr float kPeakDecay = 0.9995f;
constexpr float kFloorFactor = 4.0f;
constexpr float kPeakFactor = 0.05f;
constexpr float kThresholdMin = 0.0018f;  // below this nothing is speech, whatever the floor

}  // namespace

void SpeechSegmenter::push(std::span<const float> samples, std::vector<SpeechPiece>& pieces) {
  while (!samples.empty()) {
    const std::size_t take = std::min(samples.size(), kFrame - filled_);
    std::copy_n(samples.begin(), take, frame_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += take;
    samples = samples.subspan(take);
    if (filled_ == kFrame) handle_frame(pieces);
  }
}

bool SpeechSegmenter::frame_is_loud(float rms) {
  // The floor falls fast towards quieter frames and creeps up under louder ones.
  floor_ = rms < floor_ ? 0.8f * floor_ + 0.2f * rms : kFloorRise * floor_;
  // The floor rises only by multiplication, so at zero it could never climb again.
  floor_ = std::max(floor_, kFloorMin);
  const float decayed = kPeakDecay * peak_;
  // A NaN frame leaves a NaN peak; the next frame then starts the peak afresh from its own level.
  peak_ = std::isnan(decayed) ? rms : std::max(rms, decayed);
  const float threshold = std::max({kFloorFactor * floor_, kPeakFactor * peak_, kThresholdMin});
  return rms > threshold;
}

void SpeechSegmenter::handle_frame(std::vector<SpeechPiece>& pieces) {
  float sum = 0.0f;  // single precision, in sample order
  for (const float x : frame_) sum += x * x;
  const float rms = std::sqrt(sum / static_cast<float>(kFrame));
  const bool loud = frame_is_loud(rms);
  const std::uint64_t frame_end = position_ + kFrame;

  if (!open_) {
    if (loud) open_ = OpenPiece{{frame_.begin(), frame_.end()}, position_, frame_end};
  } else {
    open_->samples.insert(open_->samples.end(), frame_.begin(), frame_.end());
    if (loud) open_->last_loud_end = frame_end;
    // Enough quiet closes the piece, and so does reaching the maximum length, even in mid-speech;
    // the next loud frame then opens a new one.
    if (frame_end - open_->last_loud_end >= ms_to_samples(kHangoverMs) ||
        frame_end - open_->start >= ms_to_samples(kMaxPieceMs)) {
      const std::uint64_t end = std::max(open_->last_loud_end, open_->start);
      const std::uint64_t duration = end - open_->start;
      if (duration >= ms_to_samples(kMinPieceMs)) {
        // The quiet frames after the last loud one were appended too; this cuts them off again.
        open_->samples.resize(std::min<std::uint64_t>(duration, open_->samples.size()));
        pieces.push_back(SpeechPiece{std::move(open_->samples), open_->start, end});
      }
      open_.reset();
    }
  }
  position_ = frame_end;
  filled_ = 0;
}

}  // namespace velm::speaker
