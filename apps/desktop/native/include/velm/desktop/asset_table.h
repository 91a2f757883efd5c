#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velm/desktop/siphash.h"

namespace velm::desktop {

// One embedded asset: its request path and its bytes as one brotli stream.
struct AssetEntry {
  std::string_view key;                 // "/index.html", "/assets/..."
  std::span<const std::uint8_t> value;  // compressed bytes
};

// The inline-script hashes of one page.
struct PageHashes {
  std::string_view key;                      // page path, as an asset key
  std::span<const std::string_view> hashes;  // "'sha256-...'" texts
};

// A perfect-hash map: entries in slot order, looked up with the same hash key
// and displacement list the generator used.
template <typename Entry>
struct PhfMap {
  std::uint64_t hash_key;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;
};

// What the asset-table generator writes: the assets, the hashes of every
// script asset and the per-page inline-script hashes. Read-only data.
struct AssetTableDescription {
  PhfMap<AssetEntry> assets;
  std::span<const std::string_view> script_hashes;
  PhfMap<PageHashes> pages;
};

// The asset interface the window shell serves pages from.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const AssetTableDescription& table) : table_(table) {}

  // The asset's plain bytes, decompressed anew on each call; none when the
  // key is absent or its stream is damaged.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every (key, compressed value) entry, in slot order.
  std::span<const AssetEntry> iterate() const { return table_.assets.entries; }

  // The global script hashes followed by the page's own inline-script hashes.
  std::vector<std::string_view> script_hashes(std::string_view page_key) const;

 private:
  AssetTableDescription table_;
};

// The entry of a key in a perfect-hash map, or null.
template <typename Entry>
const Entry* phf_find(const PhfMap<Entry>& map, std::string_view key) {
  if (map.entries.empty() || map.displacements.empty()) return nullptr;
  const std::size_t slot =
      phf_slot(phf_hashes(map.hash_key, key), map.displacements, map.entries.size());
  const Entry& entry = map.entries[slot];
  return entry.key == key ? &entry : nullptr;
}

// Decompresses a whole brotli stream in 4096-byte steps; none when the
// stream is truncated or invalid.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace velm::desktop
