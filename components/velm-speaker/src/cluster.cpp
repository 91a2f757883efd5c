/*
 * Gives each voiceprint a speaker number in two passes. The first pass is immediate: assign
 * matches a new embedding against the running sums in centroids_ and appends it to history_. The
 * second runs once enough pieces have been counted: recluster groups the newest window of history_
 * afresh through average_linkage, then maps the groups back onto existing speaker numbers so that
 * labels stay stable. The centroids are derived data, sums over history_ by speaker, and are
 * rebuilt from it when the second pass changes a label.
 */
#include "velm/velm-speaker/cluster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "linkage.h"
#include "velm/velm-speaker/segmenter.h"

namespace velm::speaker {

namespace {

// Vectors no longer than this count as zero, since dividing by their norm would give a meaningless
// cosine.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr float kMaxWeight = 4.0f;  // seconds; longer pieces count no more

// The subtraction is unsigned, so `end` must not lie before `start`. Samples 32000 to 40000 give
// 0.5.
float seconds(std::uint64_t start, std::uint64_t end) {
  return static_cast<float>(end - start) / static_cast<float>(kSampleRate);
}

// target += w x e over the first min(lengths) elements.
void add_scaled(std::vector<float>& target, float w, std::span<const float> e) {
  const std::size_t n = std::min(target.size(), e.size());
  for (std::size_t k = 0; k < n; ++k) target[k] += w * e[k];
}

// A centroid is a weighted sum, not a mean: only its direction matters to a cosine, so it is not
// divided by the total weight. The first embedding of a speaker fixes the length.
void add_to_centroid(Centroids& centroids, std::uint32_t speaker, float w, std::span<const float> e) {
  auto [it, fresh] = centroids.try_emplace(speaker);
  if (fresh) it->second.assign(e.size(), 0.0f);
  add_scaled(it->second, w, e);
}

}  // namespace

// Eight running sums instead of one: the chain of additions, not the
// multiplications, bounds a dot product, and the re-clustering computes
// tens of thousands of them.
float dot(std::span<const float> a, std::span<const float> b) {
  // With 19 elements the blocks cover 0 to 15 and the tail loop adds 16 to 18.
  const std::size_t n = std::min(a.size(), b.size());
  float lanes[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t l = 0; l < 8; ++l) lanes[l] += a[k + l] * b[k + l];
  }
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

float norm(std::span<const float> a) { return std::sqrt(dot(a, a)); }

namespace {

// cosine(a, b) with b's norm known.
float cosine_to(std::span<const float> a, std::span<const float> b, float nb) {
  const float na = norm(a);
  // -1 is the lowest cosine, so a zero vector ranks last instead of producing NaN.
  if (na <= kEpsilon || nb <= kEpsilon) return -1.0f;
  return dot(a, b) / (na * nb);
}

}  // namespace

float cosine(std::span<const float> a, std::span<const float> b) { return cosine_to(a, b, norm(b)); }

SpeakerClusterer::SpeakerClusterer(ClusterConfig config) : config_(config) {}

// An infinite limit switches short pieces off as evidence: they then neither count towards a
// re-clustering nor form groups in it, though they still receive a speaker.
bool SpeakerClusterer::groups_short_pieces() const { return std::isfinite(config_.min_short_group_seconds); }

// Expects a unit-length embedding, because recluster takes plain dot products as cosines. Only a
// long piece may open a further speaker: with a threshold of 0.5 and a best cosine of 0.4, a long
// piece gets a new number while a short one joins the best match.
void SpeakerClusterer::assign(std::vector<float> embedding, std::uint64_t start, std::uint64_t end) {
  const float d = seconds(start, end);
  const bool is_long = d >= config_.min_new_speaker_seconds;
  bool unmatched = true;  // no speaker yet, or none similar enough
  std::uint32_t speaker = 0;
  // The very first piece opens a speaker even when short, as there is none to join.
  if (centroids_.empty()) {
    speaker = next_speaker_++;
  } else {
    const float e_norm = norm(embedding);
    std::optional<std::uint32_t> best;
    float best_cosine = 0.0f;
    for (const auto& [number, centroid] : centroids_) {
      const float c = cosine_to(centroid, embedding, e_norm);
      // The test on `best` lets a negative cosine be chosen too, so `*best` is set after the loop.
      if (!best || c > best_cosine) {
        best = number;
        best_cosine = c;
      }
    }
    // Written as a negation so that a NaN cosine counts as unmatched.
    unmatched = !(best_cosine >= config_.similarity_threshold);
    speaker = is_long && unmatched ? next_speaker_++ : *best;
  }
  const float w = std::min(d, kMaxWeight);
  // Must come before the embedding is moved into the history.
  add_to_centroid(centroids_, speaker, w, embedding);
  history_.push_back(LabelledPiece{std::move(embedding), start, end, w, speaker, is_long});
  count_towards_recluster(is_long, unmatched);
  if (pieces_since_recluster_ >= config_.recluster_every) {
    // Both counters restart even if recluster returns early, so the next attempt waits for a full
    // new count.
    pieces_since_recluster_ = 0;
    short_unmatched_ = 0;
    recluster();
  }
}

// Short unmatched pieces count only from the second on since the last
// re-clustering: a lone short outlier is no evidence of a new voice.
void SpeakerClusterer::count_towards_recluster(bool is_long, bool unmatched) {
  // Long pieces count whether they matched or not. Three unmatched short pieces add 0, 1 and 1.
  if (is_long) {
    ++pieces_since_recluster_;
  } else if (unmatched && groups_short_pieces()) {
    if (++short_unmatched_ >= 2) ++pieces_since_recluster_;
  }
}

// Works in stages: cluster the window, keep the groups with enough speech, put every window entry
// into one of them, choose speaker numbers, relabel. Entries older than the window keep their
// labels.
void SpeakerClusterer::recluster() {
  const std::size_t window = std::min(config_.window, history_.size());
  const std::size_t first = history_.size() - window;
  const auto entries = std::span(history_).subspan(first);
  if (std::count_if(entries.begin(), entries.end(), [](const LabelledPiece& p) { return p.is_long; }) < 2) return;

  // Items: the window entries taking part, by their history index.
  items_.clear();
  for (std::size_t h = first; h < history_.size(); ++h) {
    if (groups_short_pieces() || history_[h].is_long) items_.push_back(h);
  }
  const std::size_t n = items_.size();
  distances_.assign(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // For unit vectors this is the cosine distance, from 0 (same direction) to 2 (opposite).
      const float v = 1.0f - dot(history_[items_[i]].embedding, history_[items_[j]].embedding);
      distances_[i * n + j] = v;
      distances_[j * n + i] = v;
    }
  }
  // A least similarity of 0.6 becomes a greatest distance of 0.4.
  const float max_distance = 1.0f - config_.similarity_threshold;
  average_linkage(distances_, n, max_distance, cluster_of_);

  // Groups, numbered in the order of their first item.
  struct Group {
    bool has_long = false;
    unsigned short_count = 0;
    float short_seconds = 0.0f;
    std::optional<std::size_t> valid;  // number among the valid groups
    std::vector<float> centroid;
  };
  std::vector<Group> groups;
  std::vector<std::size_t> group_of_item(n);
  for (std::size_t k = 0; k < n; ++k) {
    // An item that is its own cluster is the lowest of it and opens a group. The others point to a
    // lower index, whose group is already known: clusters 0, 1, 0, 1 give groups 0, 1, 0, 1.
    if (cluster_of_[k] == k) {
      group_of_item[k] = groups.size();
      groups.emplace_back();
    } else {
      group_of_item[k] = group_of_item[cluster_of_[k]];
    }
    const LabelledPiece& p = history_[items_[k]];
    Group& g = groups[group_of_item[k]];
    if (p.is_long) {
      g.has_long = true;
    } else {
      ++g.short_count;
      g.short_seconds += seconds(p.start, p.end);
    }
  }

  std::vector<std::size_t> valid_groups;  // group index of each valid group
  for (std::size_t g = 0; g < groups.size(); ++g) {
    Group& group = groups[g];
    // One long piece is enough; a group of short pieces needs at least two and enough total time.
    if (group.has_long || (group.short_count >= 2 && group.short_seconds >= config_.min_short_group_seconds)) {
      group.valid = valid_groups.size();
      valid_groups.push_back(g);
      group.centroid.assign(entries.front().embedding.size(), 0.0f);
    }
  }
  if (valid_groups.empty()) return;
  for (std::size_t k = 0; k < n; ++k) {
    Group& g = groups[group_of_item[k]];
    if (g.valid) add_scaled(g.centroid, history_[items_[k]].weight, history_[items_[k]].embedding);
  }

  // The valid group of every window entry; entries outside a valid group
  // go to the most similar one (equal cosines: the later group).
  std::vector<std::size_t> entry_group(window);
  {
    std::size_t k = 0;  // items_ is in window order
    for (std::size_t w = 0; w < window; ++w) {
      std::optional<std::size_t> own;
      // Both sequences ascend, so one cursor is enough. Entries that are no item, or whose group
      // is not valid, fall through to the search below.
      if (k < n && items_[k] == first + w) {
        own = groups[group_of_item[k]].valid;
        ++k;
      }
      if (own) {
        entry_group[w] = *own;
        continue;
      }
      std::size_t best = 0;
      float best_cosine = -std::numeric_limits<float>::infinity();
      for (std::size_t v = 0; v < valid_groups.size(); ++v) {
        const float c = cosine(groups[valid_groups[v]].centroid, entries[w].embedding);
        if (c >= best_cosine) {
          best = v;
          best_cosine = c;
        }
      }
      entry_group[w] = best;
    }
  }

  // Speaker numbers for the valid groups, keeping the heaviest current
  // speaker of each group where no other group has claimed it.
  std::map<std::pair<std::size_t, std::uint32_t>, float> pair_weight;
  // Sums the weight each current speaker has in each group. With 6 for group 0 and speaker 0, 5
  // for group 1 and speaker 1, and 2 for group 0 and speaker 1, the first two pairs win and the
  // third is passed over.
  for (std::size_t w = 0; w < window; ++w) pair_weight[{entry_group[w], entries[w].speaker}] += entries[w].weight;
  std::vector<std::tuple<float, std::size_t, std::uint32_t>> pairs;
  pairs.reserve(pair_weight.size());
  for (const auto& [key, weight] : pair_weight) pairs.emplace_back(weight, key.first, key.second);
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // Ties go to the lower group, then the lower speaker, which keeps the result repeatable.
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::make_pair(std::get<1>(a), std::get<2>(a)) < std::make_pair(std::get<1>(b), std::get<2>(b));
  });
  std::vector<std::optional<std::uint32_t>> number(valid_groups.size());
  std::vector<std::uint32_t> taken;
  const auto is_taken = [&taken](std::uint32_t s) { return std::find(taken.begin(), taken.end(), s) != taken.end(); };
  for (const auto& [weight, group, speaker] : pairs) {
    if (!number[group] && !is_taken(speaker)) {
      number[group] = speaker;
      taken.push_back(speaker);
    }
  }
  // Groups left without a number, such as the lighter half of a split speaker, first try the
  // unclaimed old speakers. These include voices heard only before the window, so centroids_ must
  // still hold the old sums here.
  for (std::size_t v = 0; v < valid_groups.size(); ++v) {
    if (number[v]) continue;
    const std::vector<float>& centroid = groups[valid_groups[v]].centroid;
    std::optional<std::uint32_t> best;
    float best_cosine = 0.0f;
    for (const auto& [speaker, old] : centroids_) {
      if (is_taken(speaker)) continue;
      const float c = cosine(old, centroid);
      if (!best || c > best_cosine) {
        best = speaker;
        best_cosine = c;
      }
    }
    number[v] = best && best_cosine >= config_.similarity_threshold ? *best : next_speaker_++;
    taken.push_back(*number[v]);
  }

  bool changed = false;
  for (std::size_t w = 0; w < window; ++w) {
    // Writing through `entries` relabels history_ itself.
    const std::uint32_t speaker = *number[entry_group[w]];
    if (entries[w].speaker != speaker) {
      entries[w].speaker = speaker;
      changed = true;
    }
  }
  if (changed) rebuild_centroids();
}

// Goes over the whole history, not just the window. A speaker left without pieces loses its
// centroid and can no longer be matched; next_speaker_ is not lowered, so its number is not handed
// out again.
void SpeakerClusterer::rebuild_centroids() {
  centroids_.clear();
  for (const LabelledPiece& p : history_) add_to_centroid(centroids_, p.speaker, p.weight, p.embedding);
}

}  // namespace velm::speaker
