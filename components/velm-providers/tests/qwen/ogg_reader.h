#pragma once

// A small Ogg page reader for the tests: it checks what the uplink wrote the
// way a receiving service would (capture pattern, checksum, lacing).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm::providers::qwen::testing {

struct OggPage {
  std::uint8_t flags = 0;
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::vector<std::string> packets;
  bool checksum_ok = false;
};

inline std::uint64_t read_le(std::string_view bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Bit by bit, so that it does not share the writer's table.
inline std::uint32_t ogg_crc(std::string_view bytes) {
  std::uint32_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= static_cast<std::uint32_t>(c) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// The pages of `bytes`; stops (and returns what it has) at the first page
// that is malformed.
inline std::vector<OggPage> read_pages(std::string_view bytes) {
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at + 27 <= bytes.size() && bytes.substr(at, 4) == "OggS") {
    OggPage page;
    page.flags = static_cast<std::uint8_t>(bytes[at + 5]);
    page.granule = read_le(bytes, at + 6, 8);
    page.serial = static_cast<std::uint32_t>(read_le(bytes, at + 14, 4));
    page.sequence = static_cast<std::uint32_t>(read_le(bytes, at + 18, 4));
    const auto stored = static_cast<std::uint32_t>(read_le(bytes, at + 22, 4));
    const std::size_t segments = static_cast<std::uint8_t>(bytes[at + 26]);
    std::size_t body = at + 27 + segments;
    std::size_t size = 0;
    std::string packet;
    for (std::size_t i = 0; i < segments; ++i) {
      const std::size_t lace = static_cast<std::uint8_t>(bytes[at + 27 + i]);
      packet.append(bytes.substr(body + size, lace));
      size += lace;
      if (lace < 255) page.packets.push_back(std::move(packet)), packet.clear();
    }
    std::string copy(bytes.substr(at, body + size - at));
    for (int i = 0; i < 4; ++i) copy[22 + i] = 0;
    page.checksum_ok = ogg_crc(copy) == stored;
    pages.push_back(std::move(page));
    at = body + size;
  }
  return pages;
}

}  // namespace velm::providers::qwen::testing
