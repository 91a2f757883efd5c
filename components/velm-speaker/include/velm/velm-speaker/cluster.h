// Online clustering of voiceprints: each new piece joins the speaker whose
// centroid it resembles most, or founds a new one when it is long and
// unlike all of them; after new evidence the recent window is re-clustered
// (average linkage) so that a speaker split in two merges again, while the
// numbers already shown stay as stable as the evidence allows.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace velm::speaker {

struct ClusterConfig {
  unsigned recluster_every = 1;          // counted pieces that trigger a re-clustering
  std::size_t window = 300;              // most recent history entries a re-clustering considers
  float similarity_threshold = 0.45f;    // cosine at which two voices are the same speaker
  float min_new_speaker_seconds = 1.0f;  // shorter pieces never found a speaker
  float min_short_group_seconds = 1.6f;  // speech that lets short pieces form a group; non-finite: never
};

struct LabelledPiece {
  std::vector<float> embedding;  // unit length
  std::uint64_t start = 0;       // 16 kHz positions
  std::uint64_t end = 0;
  float weight = 0.0f;           // min(duration in seconds, 4)
  std::uint32_t speaker = 0;
  bool is_long = false;          // duration >= min_new_speaker_seconds
};

// Speaker number to the sum of weight x embedding of its history entries.
using Centroids = std::map<std::uint32_t, std::vector<float>>;

class SpeakerClusterer {
 public:
  explicit SpeakerClusterer(ClusterConfig config = {});

  // Labels one piece (unit-length embedding, its span); may re-cluster.
  void assign(std::vector<float> embedding, std::uint64_t start, std::uint64_t end);
  // Average-linkage re-clustering of the recent window.
  void recluster();

  // Every labelled piece, in cut order; never trimmed.
  [[nodiscard]] const std::vector<LabelledPiece>& history() const { return history_; }
  [[nodiscard]] const Centroids& centroids() const { return centroids_; }
  [[nodiscard]] std::size_t speaker_count() const { return centroids_.size(); }
  [[nodiscard]] std::uint32_t next_speaker() const { return next_speaker_; }
  [[nodiscard]] const ClusterConfig& config() const { return config_; }

 private:
  bool groups_short_pieces() const;
  void count_towards_recluster(bool is_long, bool unmatched);
  void rebuild_centroids();

  ClusterConfig config_;
  std::vector<LabelledPiece> history_;
  Centroids centroids_;
  unsigned pieces_since_recluster_ = 0;
  unsigned short_unmatched_ = 0;
  std::uint32_t next_speaker_ = 0;

  // Re-clustering work buffers, kept between runs.
  std::vector<std::size_t> items_;        // history index of each clustered item
  std::vector<float> distances_;          // items x items
  std::vector<std::uint32_t> cluster_of_; // representative item of each item's cluster
};

// Vector helpers of the clusterer (embeddings need not share a length).
// dot over the first min(lengths) elements.
float dot(std::span<const float> a, std::span<const float> b);
// Euclidean norm of the whole list.
float norm(std::span<const float> a);
// dot / (|a| |b|); -1 when either norm is at most the float epsilon.
float cosine(std::span<const float> a, std::span<const float> b);

}  // namespace velm::speaker
