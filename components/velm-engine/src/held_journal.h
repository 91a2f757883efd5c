// The meetings whose stop the store refused, kept in a file beside the
// database, so that a quit, a crash or a power cut loses none of their lines
// while the disk is full. The file is reserved at its full size while there
// is space; every later write replaces bytes in place and needs none.
//
// Layout: two slots of `kHeldSlotBytes`; a write goes to the older one and is
// synced, so that a write torn halfway leaves the other intact. A slot is
// "VELMHELD", its sequence number (u64), its payload length and CRC-32
// (u32 each, little-endian), then the payload: per meeting one line
// "<id>\t<duration ms>\t<ended at, Unix ms>\t<line count>" followed by that
// many lines of the segment's stored JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velm/velm-store/segment.h"

namespace velm::engine {

// A recorded meeting that its stop could not end.
struct UnendedMeeting {
  std::string id;
  std::vector<store::Segment> closed;  // every closed line of the session, in closing order
  std::size_t stored = 0;              // leading lines of `closed` already written by the stop
  std::uint64_t duration_ms = 0;       // as the stop measured it
  std::int64_t ended_at = 0;           // Unix ms of the stop
};

inline constexpr std::size_t kHeldSlotBytes = std::size_t{4} << 20;

// What a journal holds: the meetings of the newest intact slot and its
// sequence number (0 for a file that holds nothing yet). The error says why
// no slot reads.
struct HeldJournalContent {
  std::uint64_t sequence = 0;
  std::vector<UnendedMeeting> meetings;
};
std::expected<HeldJournalContent, std::string> read_held_journal(std::string_view bytes);

// One slot's bytes for `meetings` at `sequence`; an error when they do not
// fit in a slot.
std::expected<std::string, std::string> write_held_slot(std::uint64_t sequence,
                                                        const std::vector<UnendedMeeting>& meetings);

class HeldJournal {
 public:
  explicit HeldJournal(std::filesystem::path path) : path_(std::move(path)) {}

  // Reads what the file holds; a missing file holds nothing.
  std::expected<std::vector<UnendedMeeting>, std::string> load();
  // Gives the file its full size while the disk has space.
  std::expected<void, std::string> reserve();
  // Replaces what the file holds by `meetings`, synced to the disk.
  std::expected<void, std::string> store(const std::vector<UnendedMeeting>& meetings);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uint64_t sequence_ = 0;  // of the newest slot written or read
};

}  // namespace velm::engine
