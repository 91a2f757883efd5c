/*
 * Connects the segmenter, the embedding model and the clusterer. push_audio cuts the samples into
 * pieces, and label embeds a piece and passes its unit-length vector to the clusterer, which holds
 * the results. A piece without a usable embedding is logged and left out of the history, and the
 * stream goes on.
 */
#include "velm/velm-speaker/labeler.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "velm/shared-types/log.h"
#include "velm/velm-speaker/sherpa.h"

namespace velm::speaker {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = velm::log::logger("velm_speaker::labeler");
  return logger;
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error code, a failing lookup yields false instead of throwing.
  return std::filesystem::is_regular_file(path, ec);  // follows links
}

}  // namespace

std::string_view embed_error_text(EmbedError error) {
  switch (error) {
    case EmbedError::cannot_create_stream: return "cannot create stream";
    case EmbedError::piece_too_short: return "piece too short";
    case EmbedError::no_embedding: return "no embedding";
  }
  return "no embedding";
}

std::string voiceprint_error_display(const VoiceprintError& error) {
  return "voiceprint model not loaded: " + error.message;
}

std::expected<SpeakerLabeler, VoiceprintError> SpeakerLabeler::open(const std::filesystem::path& model) {
  if (!names_regular_file(model)) return std::unexpected(VoiceprintError{VoiceprintError::Kind::NotLoaded, model.string() + " not found"});
  auto extractor = open_sherpa_extractor(model);
  if (!extractor) return std::unexpected(std::move(extractor.error()));
  return SpeakerLabeler(std::move(*extractor));
}

// dim_ is read through extractor_, so the extractor must not be null and must stay declared before
// dim_.
SpeakerLabeler::SpeakerLabeler(std::unique_ptr<EmbeddingExtractor> extractor, ClusterConfig config)
    : extractor_(std::move(extractor)), dim_(extractor_->dim()), clusterer_(config) {}

std::size_t SpeakerLabeler::push_audio(std::span<const float> samples) {
  pieces_.clear();
  segmenter_.push(samples, pieces_);
  for (SpeechPiece& piece : pieces_) label(piece);
  const std::size_t cut = pieces_.size();
  pieces_.clear();
  return cut;
}

void SpeakerLabeler::label(SpeechPiece& piece) {
  auto embedding = extractor_->embed(piece.samples);
  if (!embedding) {
    velm::log::debug(*log(), "skipping piece", velm::log::kv("error", embed_error_text(embedding.error())));
    return;
  }
  std::vector<float>& e = *embedding;
  // Cuts or zero-pads to one common length; a negative dim_ gives an empty vector, rejected below.
  e.resize(static_cast<std::size_t>(std::max<std::int32_t>(dim_, 0)));
  const float length = norm(e);
  // A NaN or infinite element shows up in the length, so this one test covers all elements.
  if (e.empty() || !std::isfinite(length) || !(length > std::numeric_limits<float>::epsilon())) {
    velm::log::debug(*log(), "skipping piece", velm::log::kv("error", std::string_view("empty embedding")));
    return;
  }
  // The clusterer relies on unit length when it takes dot products as cosines.
  for (float& x : e) x /= length;
  clusterer_.assign(std::move(e), piece.start, piece.end);
}

}  // namespace velm::speaker
