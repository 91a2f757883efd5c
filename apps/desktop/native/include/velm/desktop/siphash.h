#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velm::desktop {

// The two halves of a SipHash 128-bit result.
struct Hash128 {
  std::uint64_t lo;  // first output word
  std::uint64_t hi;  // second output word
};

// SipHash-1-3 with 128-bit output over the bytes as given (no length prefix).
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// One displacement pair of the perfect-hash index.
struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// The three 32-bit parts of a key's hash that the index works with.
struct PhfHashes {
  std::uint32_t g;   // picks the displacement pair
  std::uint32_t f1;  // multiplied by d1
  std::uint32_t f2;  // added as is
};

// Hashes a key with keys (0, key) and splits the result for the index.
PhfHashes phf_hashes(std::uint64_t key, std::string_view text);

// The slot of a key hashed as above in a table of `entries` slots; the
// caller still compares the key stored there.
std::size_t phf_slot(const PhfHashes& hashes, std::span<const Displacement> displacements,
                     std::size_t entries);

// A perfect-hash layout found for a list of keys.
struct PhfLayout {
  std::vector<Displacement> displacements;  // indexed by g mod their count
  std::vector<std::size_t> slots;           // the slot of each key, in key order
};

// Finds displacement pairs (one per five keys, more where needed) so that
// every key gets a slot of its own; none when no layout is found.
std::optional<PhfLayout> find_phf_layout(std::uint64_t key, std::span<const std::string_view> keys);

}  // namespace velm::desktop
