// An embedding extractor for tests: the voice of a piece is its mean
// sample value, and each voice has a chosen embedding.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <vector>

#include "velm/velm-speaker/embedding.h"

namespace velm::speaker::testing {

class FakeExtractor final : public EmbeddingExtractor {
 public:
  // level: the mean sample value of a voice's audio (rounded to 0.01).
  using Voices = std::map<int, std::expected<std::vector<float>, EmbedError>>;
  FakeExtractor(std::int32_t dim, Voices voices, std::function<void()> on_embed = {},
                std::function<void()> on_destroy = {})
      : dim_(dim), voices_(std::move(voices)), on_embed_(std::move(on_embed)), on_destroy_(std::move(on_destroy)) {}
  ~FakeExtractor() override {
    if (on_destroy_) on_destroy_();
  }

  std::int32_t dim() const override { return dim_; }

  std::expected<std::vector<float>, EmbedError> embed(std::span<const float> samples) override {
    if (on_embed_) on_embed_();
    ++calls;
    const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
    const auto voice = voices_.find(static_cast<int>(std::lround(mean * 100)));
    if (voice == voices_.end()) return std::unexpected(EmbedError::no_embedding);
    return voice->second;
  }

  int calls = 0;

 private:
  std::int32_t dim_;
  Voices voices_;
  std::function<void()> on_embed_;
  std::function<void()> on_destroy_;
};

}  // namespace velm::speaker::testing
