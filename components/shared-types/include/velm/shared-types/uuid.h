// Version-7 UUIDs: the ids the program makes for stored records.
//
// Usage: `std::string id = velm::new_uuid_v7_string();` gives the
// 36-character lower-case hyphenated form, e.g.
// "01936b2e-7c4a-7d3f-8a12-3b4c5d6e7f80". Ids made by one process sort in
// the order they were made, also within one millisecond.
//
// Layout: 48-bit Unix milliseconds, version 7, a 12-bit counter that starts
// at a random value below 2048 each millisecond, variant 10, 62 random bits
// from the system's cryptographic source (getrandom). When the counter runs
// out within one millisecond the time field moves on by one millisecond;
// a clock that steps back never makes an id sort before an earlier one.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace velm {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The 36-character lower-case hyphenated text.
  [[nodiscard]] std::string to_string() const;
  // The Unix milliseconds of a version-7 id.
  [[nodiscard]] std::uint64_t unix_ms() const;
  [[nodiscard]] int version() const { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Makes ids that sort in the order they were made. Thread-safe.
class UuidV7Generator {
 public:
  // A new id for the time `unix_ms`; never sorts before an earlier id of
  // this generator, whatever the time given.
  Uuid next(std::uint64_t unix_ms);

 private:
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;   // guarded by mutex_; time field of the last id
  std::uint16_t counter_ = 0;   // guarded by mutex_; 12-bit counter of the last id
};

// A new version-7 id at the current system time, from the process's one
// generator. Thread-safe.
Uuid new_uuid_v7();
// `new_uuid_v7().to_string()`.
std::string new_uuid_v7_string();

}  // namespace velm
