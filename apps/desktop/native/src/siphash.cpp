#include "velm/desktop/siphash.h"

#include <algorithm>
#include <bit>

namespace velm::desktop {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per message word: the "1" of SipHash-1-3.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  // Three finalization rounds per output word: the "3" of SipHash-1-3.
  std::uint64_t squeeze(std::uint64_t mark, std::uint64_t& lane) {
    lane ^= mark;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le(const char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return word;
}

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit variant differs from the 64-bit one here
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(bytes.data() + i, 8));
  const std::uint64_t tail = load_le(bytes.data() + whole, bytes.size() - whole);
  s.absorb((std::uint64_t{bytes.size() & 0xff} << 56) | tail);
  const std::uint64_t lo = s.squeeze(0xee, s.v2);
  const std::uint64_t hi = s.squeeze(0xdd, s.v1);
  return {lo, hi};
}

PhfHashes phf_hashes(std::uint64_t key, std::string_view text) {
  const Hash128 h = siphash13_128(0, key, text);
  return {static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo),
          static_cast<std::uint32_t>(h.hi)};
}

std::size_t phf_slot(const PhfHashes& hashes, std::span<const Displacement> displacements,
                     std::size_t entries) {
  const Displacement& d = displacements[hashes.g % displacements.size()];
  // Wraps at 2^32 on purpose: the index was built with 32-bit arithmetic.
  const std::uint32_t mixed = d.d2 + hashes.f1 * d.d1 + hashes.f2;
  return mixed % entries;
}

namespace {

// Slots as a perfect-hash layout fills them: the key index per slot.
using SlotOwners = std::vector<std::optional<std::size_t>>;

// Finds the first (d1, d2) that puts every key of the group in a free slot
// of its own, and takes those slots.
std::optional<Displacement> place_group(std::span<const PhfHashes> hashes,
                                        std::span<const std::size_t> group, SlotOwners& owner) {
  const auto n = static_cast<std::uint32_t>(owner.size());
  std::vector<std::size_t> taken;
  for (std::uint32_t d1 = 0; d1 < n; ++d1) {
    for (std::uint32_t d2 = 0; d2 < n; ++d2) {
      const Displacement d{d1, d2};
      taken.clear();
      const bool fits = std::ranges::all_of(group, [&](std::size_t k) {
        const std::size_t slot = phf_slot(hashes[k], std::span(&d, 1), owner.size());
        if (owner[slot] || std::ranges::find(taken, slot) != taken.end()) return false;
        taken.push_back(slot);
        return true;
      });
      if (!fits) continue;
      for (std::size_t i = 0; i < group.size(); ++i) owner[taken[i]] = group[i];
      return d;
    }
  }
  return std::nullopt;
}

// One attempt with a given number of displacement pairs.
std::optional<PhfLayout> try_layout(std::span<const PhfHashes> hashes, std::size_t pairs) {
  std::vector<std::vector<std::size_t>> groups(pairs);
  for (std::size_t i = 0; i < hashes.size(); ++i) groups[hashes[i].g % pairs].push_back(i);
  // Largest groups first, while most slots are still free.
  std::vector<std::size_t> order(pairs);
  for (std::size_t i = 0; i < pairs; ++i) order[i] = i;
  std::ranges::stable_sort(order, std::ranges::greater{},
                           [&](std::size_t g) { return groups[g].size(); });
  PhfLayout layout{std::vector<Displacement>(pairs, Displacement{0, 0}),
                   std::vector<std::size_t>(hashes.size())};
  SlotOwners owner(hashes.size());
  for (const std::size_t g : order) {
    const std::optional<Displacement> d = place_group(hashes, groups[g], owner);
    if (!d) return std::nullopt;
    layout.displacements[g] = *d;
  }
  for (std::size_t slot = 0; slot < owner.size(); ++slot) layout.slots[*owner[slot]] = slot;
  return layout;
}

}  // namespace

std::optional<PhfLayout> find_phf_layout(std::uint64_t key, std::span<const std::string_view> keys) {
  if (keys.empty()) return PhfLayout{{Displacement{0, 0}}, {}};
  std::vector<PhfHashes> hashes;
  for (const std::string_view k : keys) hashes.push_back(phf_hashes(key, k));
  // One pair per five keys usually suffices. The hash key is fixed, so when
  // some group cannot be placed, smaller groups (more pairs) are tried
  // instead of another key; lookups take the pair count from the table.
  constexpr std::size_t keys_per_pair = 5;
  for (std::size_t pairs = (keys.size() + keys_per_pair - 1) / keys_per_pair;
       pairs <= keys.size(); ++pairs) {
    if (auto layout = try_layout(hashes, pairs)) return layout;
  }
  return std::nullopt;
}

}  // namespace velm::desktop
