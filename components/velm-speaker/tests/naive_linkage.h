// The average-linkage clustering written the plain way: after every merge,
// search all pairs again. Slow (cubic), obviously right; the oracle for the
// clusterer's faster version and its benchmark yardstick.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace velm::speaker::testing {

inline std::vector<std::uint32_t> naive_average_linkage(std::vector<float> d, std::size_t n, float max_distance) {
  std::vector<char> active(n, 1);
  std::vector<float> size(n, 1.0f);
  std::vector<std::uint32_t> cluster_of(n);
  for (std::size_t k = 0; k < n; ++k) cluster_of[k] = static_cast<std::uint32_t>(k);
  for (;;) {
    bool found = false;
    std::size_t bi = 0, bj = 0;
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      if (!active[i]) continue;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!active[j]) continue;
        if (!found || d[i * n + j] < best) {
          found = true;
          best = d[i * n + j];
          bi = i;
          bj = j;
        }
      }
    }
    if (!found || best > max_distance) break;
    for (std::size_t k = 0; k < n; ++k) {
      if (!active[k] || k == bi || k == bj) continue;
      const float v = (d[bi * n + k] * size[bi] + d[bj * n + k] * size[bj]) / (size[bi] + size[bj]);
      d[bi * n + k] = v;
      d[k * n + bi] = v;
    }
    size[bi] += size[bj];
    active[bj] = 0;
    for (auto& c : cluster_of) {
      if (c == bj) c = static_cast<std::uint32_t>(bi);
    }
  }
  return cluster_of;
}

}  // namespace velm::speaker::testing
