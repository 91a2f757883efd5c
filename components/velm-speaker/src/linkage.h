// Average-linkage agglomerative clustering over a distance matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velm::speaker {

// Merges clusters of the n items while the closest pair of clusters is at
// most `max_distance` apart. Among equally close pairs (i < j) the first in
// the order (i ascending, then j ascending) merges; j joins i, and the
// distance of the merged cluster to every other is the size-weighted mean
// of the two. `distances` is the symmetric n x n matrix, row-major; it is
// overwritten. On return cluster_of[k] is the lowest item index of item k's
// cluster, so clusters ordered by it are in the order of their first item.
//
// Each row keeps its nearest later neighbour, so one merge costs O(n) plus
// the rows whose neighbour changed, instead of a search over all pairs.
void average_linkage(std::span<float> distances, std::size_t n, float max_distance,
                     std::vector<std::uint32_t>& cluster_of);

}  // namespace velm::speaker
