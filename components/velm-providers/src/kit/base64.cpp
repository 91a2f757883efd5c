/*
 * Encodes bytes to padded base64 by appending to the caller's string, and decodes such text
 * strictly into a new one. Both directions work on groups of three bytes and four symbols, packed
 * into the low 24 bits of an integer. The decoding table is computed at compile time from the
 * encoding alphabet, so the two cannot disagree. Decoding stops at the first fault and returns a
 * message, never partial bytes.
 */
#include "kit/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velm::providers {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks a byte outside the alphabet, '=' included; an entry left at zero would read as 'A'.
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = make_decode_table();

}  // namespace

void base64_encode(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  // Four symbols for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8. The resize may
  // move the storage, so `bytes` must not view `out` itself.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    *dst++ = kAlphabet[(n >> 18) & 63];
    *dst++ = kAlphabet[(n >> 12) & 63];
    *dst++ = kAlphabet[(n >> 6) & 63];
    *dst++ = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t n = (src[i] << 16) | (rest == 2 ? src[i + 1] << 8 : 0);
  *dst++ = kAlphabet[(n >> 18) & 63];
  *dst++ = kAlphabet[(n >> 12) & 63];
  *dst++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  *dst++ = '=';
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  // The length is a nonzero multiple of 4 here, so the second last character exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t body = text.size() - (padding ? 4 : 0);
  for (std::size_t i = 0; i < body; i += 4) {
    const int a = kDecode[static_cast<unsigned char>(text[i])];
    const int b = kDecode[static_cast<unsigned char>(text[i + 1])];
    const int c = kDecode[static_cast<unsigned char>(text[i + 2])];
    const int d = kDecode[static_cast<unsigned char>(text[i + 3])];
    // -1 is the only negative entry, so the OR is negative exactly when one of the four is
    // invalid; the loop then finds the first. A '=' before the last group is refused here too.
    if ((a | b | c | d) < 0) {
      for (std::size_t k = i; k < i + 4; ++k) {
        if (kDecode[static_cast<unsigned char>(text[k])] < 0) {
          return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned char>(text[k]), k));
        }
      }
    }
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    *dst++ = static_cast<unsigned char>(n >> 16);
    *dst++ = static_cast<unsigned char>(n >> 8);
    *dst++ = static_cast<unsigned char>(n);
  }
  if (padding == 0) return out;
  // The last quantum: two or three symbols, then padding; unused bits zero.
  const std::size_t i = body;
  const std::size_t symbols = 4 - padding;
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char ch = text[i + k];
    if (k >= symbols) {
      if (ch != '=') return std::unexpected(fmt::format("invalid padding at offset {}", i + k));
      continue;
    }
    const int s = kDecode[static_cast<unsigned char>(ch)];
    if (s < 0) return std::unexpected(fmt::format("invalid symbol {} at offset {}", static_cast<unsigned char>(ch), i + k));
    n |= static_cast<std::uint32_t>(s) << (18 - 6 * k);
  }
  // Bits below the last whole byte must be zero, so each byte string has one accepted spelling:
  // "QQ==" gives n = 0x410000 and decodes to 0x41, while "QR==" leaves 0x1000 and is refused.
  const std::uint32_t unused = padding == 2 ? (n & 0xffff) : (n & 0xff);
  if (unused != 0) return std::unexpected(fmt::format("invalid last symbol at offset {}", i + symbols - 1));
  *dst++ = static_cast<unsigned char>(n >> 16);
  if (padding == 1) *dst++ = static_cast<unsigned char>(n >> 8);
  return out;
}

}  // namespace velm::providers
