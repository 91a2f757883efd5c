/*
 * Makes version 7 UUIDs that rise in order within one generator: a 48-bit millisecond time, a
 * 12-bit counter, then random bits. The last time and the counter change only under the mutex, and
 * the bytes are laid out from local copies after it is released.
 */
#include "velm/shared-types/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace velm {
namespace {

// Fills `out` from the kernel's cryptographic source. Fails only when the
// kernel has no getrandom, which Debian 12's kernels all have.
void fill_random(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // getrandom may return fewer bytes than asked for, so the loop goes on with the rest.
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

constexpr std::uint16_t kCounterMax = 0xFFF;

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::uint64_t Uuid::unix_ms() const {
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

// Time never runs backwards here: calls with 1000, 1000 and 999 all get time 1000, with the
// counter one higher each time.
Uuid UuidV7Generator::next(std::uint64_t unix_ms) {
  std::uint8_t random[10];
  fill_random(random, sizeof random);

  std::uint64_t ms;
  std::uint16_t counter;
  {
    std::lock_guard lock(mutex_);
    if (unix_ms > last_ms_) {
      last_ms_ = unix_ms;
      // A random start below half the range leaves room for >= 2048 ids.
      counter_ = static_cast<std::uint16_t>(((random[0] << 8) | random[1]) & 0x7FF);
    } else if (counter_ == kCounterMax) {
      // The counter is used up, so the next millisecond is borrowed to keep the new id greater
      // than the last.
      ++last_ms_;
      counter_ = 0;
    } else {
      ++counter_;
    }
    ms = last_ms_ & 0xFFFF'FFFF'FFFFULL;
    counter = counter_;
  }

  Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The high four bits are the version: counter 0x5A3 gives the bytes 0x75 and 0xA3.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(counter & 0xFF);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));
  for (int i = 9; i < 16; ++i) id.bytes[i] = random[i - 6];
  return id;
}

Uuid new_uuid_v7() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // One generator for the whole process keeps ids in order across threads.
  static UuidV7Generator generator;
  return generator.next(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

std::string new_uuid_v7_string() { return new_uuid_v7().to_string(); }

}  // namespace velm
