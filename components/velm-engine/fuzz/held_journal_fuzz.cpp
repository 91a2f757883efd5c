// The held-meetings journal reader on any bytes: as a whole file, and as the
// payload of a slot whose header is right, so that mutations reach the
// meeting and line readers past the checksum. What reads writes back to a
// slot that reads back the same meetings.
#include <boost/crc.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "held_journal.h"

namespace {

void check_round_trip(const velm::engine::HeldJournalContent& content) {
  auto slot = velm::engine::write_held_slot(content.sequence, content.meetings);
  if (!slot) return;  // more than a slot holds
  auto back = velm::engine::read_held_journal(*slot);
  VELM_FUZZ_CHECK(back.has_value());
  VELM_FUZZ_CHECK(back->sequence == content.sequence);
  VELM_FUZZ_CHECK(back->meetings.size() == content.meetings.size());
  for (std::size_t i = 0; i < content.meetings.size(); ++i) {
    const auto& a = back->meetings[i];
    const auto& b = content.meetings[i];
    VELM_FUZZ_CHECK(a.id == b.id && a.closed == b.closed && a.duration_ms == b.duration_ms &&
                    a.ended_at == b.ended_at);
  }
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto content = velm::engine::read_held_journal(bytes)) check_round_trip(*content);

  if (size > velm::engine::kHeldSlotBytes - 24) return 0;
  auto empty = velm::engine::write_held_slot(7, {});
  VELM_FUZZ_CHECK(empty.has_value());
  std::string framed = empty->substr(0, 16);  // the mark and the sequence number
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  put_u32(framed, static_cast<std::uint32_t>(size));
  put_u32(framed, crc.checksum());
  framed += bytes;
  if (auto content = velm::engine::read_held_journal(framed)) check_round_trip(*content);
  return 0;
}
