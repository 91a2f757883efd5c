/*
 * Merges the closest pair of clusters again and again, in place on the caller's matrix. A cluster
 * lives in the row of its lowest item; the row of a cluster that joined another is only marked
 * inactive. closest_row reads the cached neighbours and not the matrix, so merge has to leave that
 * cache exact.
 */
#include "linkage.h"

#include <cstddef>
#include <limits>

namespace velm::speaker {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct Linkage {
  std::span<float> d;
  std::size_t n;
  std::vector<char> active;
  std::vector<float> size;
  std::vector<std::uint32_t> nearest;  // nearest active later cluster of each row, or kNone
  std::vector<float> nearest_distance;

  float& at(std::size_t r, std::size_t c) { return d[r * n + c]; }

  // The first column after r at the smallest distance.
  void find_nearest(std::size_t r) {
    std::uint32_t best = kNone;
    float best_distance = std::numeric_limits<float>::infinity();
    for (std::size_t c = r + 1; c < n; ++c) {
      if (!active[c]) continue;
      const float v = at(r, c);
      // The strict comparison keeps the lowest column on ties; the second test accepts a first
      // candidate even at infinite distance.
      if (v < best_distance || best == kNone) {
        best = static_cast<std::uint32_t>(c);
        best_distance = v;
      }
    }
    nearest[r] = best;
    nearest_distance[r] = best_distance;
  }

  // The first pair in scan order at the smallest distance, by row minima.
  std::uint32_t closest_row() const {
    std::uint32_t row = kNone;
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t r = 0; r < n; ++r) {
      if (!active[r] || nearest[r] == kNone) continue;
      if (row == kNone || nearest_distance[r] < best) {
        row = static_cast<std::uint32_t>(r);
        best = nearest_distance[r];
      }
    }
    return row;
  }

  // Requires i < j. With sizes 2 and 1 and distances 0.3 and 0.6 to a third cluster, the new
  // distance is 0.4.
  void merge(std::size_t i, std::size_t j) {
    const float si = size[i];
    const float sj = size[j];
    const float total = si + sj;
    for (std::size_t k = 0; k < n; ++k) {
      if (!active[k] || k == i || k == j) continue;
      const float v = (at(i, k) * si + at(j, k) * sj) / total;
      at(i, k) = v;
      at(k, i) = v;
    }
    size[i] = total;
    active[j] = 0;

    // Rows look only at later columns, so those before i may point at i or j, those between only
    // at j, and those after j at neither.
    find_nearest(i);
    for (std::size_t k = 0; k < i; ++k) {
      if (!active[k]) continue;
      if (nearest[k] == i || nearest[k] == j) {
        // The old minimum may have grown or vanished, so the row is searched again.
        find_nearest(k);
      } else if (const float v = at(k, i);
                 v < nearest_distance[k] || (v == nearest_distance[k] && i < nearest[k])) {
        nearest[k] = static_cast<std::uint32_t>(i);
        nearest_distance[k] = v;
      }
    }
    for (std::size_t k = i + 1; k < j; ++k) {
      if (active[k] && nearest[k] == j) find_nearest(k);
    }
  }
};

}  // namespace

void average_linkage(std::span<float> distances, std::size_t n, float max_distance,
                     std::vector<std::uint32_t>& cluster_of) {
  Linkage l{distances, n, std::vector<char>(n, 1), std::vector<float>(n, 1.0f),
            std::vector<std::uint32_t>(n, kNone), std::vector<float>(n)};
  cluster_of.resize(n);
  for (std::size_t k = 0; k < n; ++k) cluster_of[k] = static_cast<std::uint32_t>(k);
  for (std::size_t r = 0; r < n; ++r) l.find_nearest(r);

  for (;;) {
    const std::uint32_t i = l.closest_row();
    // Stops when one cluster is left or the closest pair is too far apart; a distance equal to the
    // limit still merges.
    if (i == kNone || l.nearest_distance[i] > max_distance) break;
    const std::uint32_t j = l.nearest[i];
    l.merge(i, j);
    // If 3 joins 2 and then 2 joins 0, this holds 0, 1, 0, 2, and the last pass turns item 3's
    // entry into 0.
    cluster_of[j] = i;
  }
  // A merged item points at the cluster it joined, which may itself have
  // joined a lower one later; lower indices are final first.
  for (std::size_t k = 0; k < n; ++k) cluster_of[k] = cluster_of[cluster_of[k]];
}

}  // namespace velm::speaker
