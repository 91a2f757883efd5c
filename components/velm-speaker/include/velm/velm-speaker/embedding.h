// The seam between the labeler and a neural speaker-embedding model: one
// voiceprint vector per piece of speech. The sherpa-onnx extractor is the
// program's implementation; tests supply their own.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace velm::speaker {

// Why a piece got no embedding; the piece is then skipped.
enum class EmbedError : std::uint8_t {
  cannot_create_stream,
  piece_too_short,
  no_embedding,
};
// "cannot create stream", "piece too short", "no embedding".
std::string_view embed_error_text(EmbedError error);

class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;
  // Length of every embedding; fixed by the model.
  [[nodiscard]] virtual std::int32_t dim() const = 0;
  // The raw (not normalised) embedding of 16 kHz mono samples, dim() values.
  virtual std::expected<std::vector<float>, EmbedError> embed(std::span<const float> samples) = 0;
};

}  // namespace velm::speaker
