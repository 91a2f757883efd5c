// Speaker labels for one stream of 16 kHz audio: cuts it into pieces of
// speech, embeds each piece with a speaker-embedding model and clusters the
// embeddings into speaker numbers (0, 1, ...). Single-threaded: a labeler,
// its extractor and its streams stay on the thread that owns them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velm/velm-speaker/cluster.h"
#include "velm/velm-speaker/embedding.h"
#include "velm/velm-speaker/segmenter.h"

namespace velm::speaker {

// Why a labeler could not be opened.
struct VoiceprintError {
  enum class Kind : std::uint8_t { NotLoaded };
  Kind kind = Kind::NotLoaded;
  std::string message;
};
// "voiceprint model not loaded: " followed by the message.
std::string voiceprint_error_display(const VoiceprintError& error);

class SpeakerLabeler {
 public:
  // Opens the model at `model` through the sherpa-onnx extractor.
  static std::expected<SpeakerLabeler, VoiceprintError> open(const std::filesystem::path& model);

  explicit SpeakerLabeler(std::unique_ptr<EmbeddingExtractor> extractor, ClusterConfig config = {});

  // Segments `samples` (16 kHz), then embeds and assigns each piece cut;
  // returns the number of pieces cut, skipped ones included.
  std::size_t push_audio(std::span<const float> samples);

  // Labelled pieces in cut order (starts and ends never decrease).
  [[nodiscard]] const std::vector<LabelledPiece>& history() const { return clusterer_.history(); }
  [[nodiscard]] std::size_t speaker_count() const { return clusterer_.speaker_count(); }
  [[nodiscard]] const SpeakerClusterer& clusterer() const { return clusterer_; }

 private:
  void label(SpeechPiece& piece);

  std::unique_ptr<EmbeddingExtractor> extractor_;
  std::int32_t dim_ = 0;  // read from the extractor once
  SpeechSegmenter segmenter_;
  SpeakerClusterer clusterer_;
  std::vector<SpeechPiece> pieces_;  // cut by the current push, reused
};

}  // namespace velm::speaker
