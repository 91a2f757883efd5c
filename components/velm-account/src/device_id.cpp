/*
 * Derives a stable identifier for the device: the machine id is trimmed, lowercased, prefixed and
 * hashed with SHA-256, then written as 64 lowercase hex digits. Without a usable machine id the
 * result is an empty string and a warning is logged, so callers must handle empty as having no
 * identifier.
 */
#include "velm/velm-account/device_id.h"

#include <openssl/sha.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "log.h"
#include "velm/shared-types/log.h"
#include "velm/velm-platform/machine_id.h"

namespace velm::account {

namespace {

// Keeps the identifier separate from any other digest of the same id;
// changing it changes every device's identifier.
constexpr std::string_view kPrefix = "quorvanes.mirrelo.x7:";

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // Malformed UTF-8 gives a negative c and ends the trim; start moves only past a character
    // known to be white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c = 0;
    // Never steps back before start, so text of nothing but spaces ends up empty.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

std::string device_id(platform::MachineIdSource& source) {
  std::optional<std::string> raw = source.machine_id();
  std::string id = raw ? std::string(trim_unicode_space(*raw)) : std::string();
  if (id.empty()) {
    velm::log::warn(account_log(), "hardware id unavailable");
    return {};
  }
  // ASCII only, independent of locale: "AB-1" and "ab-1" give the same digest.
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string input = std::string(kPrefix) + id;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace velm::account
