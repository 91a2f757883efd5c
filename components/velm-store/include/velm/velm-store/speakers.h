#pragma once
// A stored meeting's speakers, their display names, and the start times of
// the lines a summary document points to.

#include <velm/velm-store/connection.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace velm::store {

struct MeetingSpeaker {
  std::string key;                   // "me", a speaker id, or "unknown"
  std::optional<std::string> label;  // the label of the speaker's earliest final line
  bool me = false;                   // key == "me"
  bool operator==(const MeetingSpeaker&) const = default;
};

// Speaker key (cut to 16 characters, "unknown" as "them") to display name.
using SpeakerNames = std::map<std::string, std::string>;

// The key of `speaker_names` for a speaker key or summary reference:
// "them" for "unknown", else its first 16 characters.
std::string speaker_name_key(std::string_view key);

// Speakers of the meeting's final lines in order of first appearance. The
// caller holds the store's lock.
std::expected<std::vector<MeetingSpeaker>, StoreError> meeting_speakers(Connection& connection,
                                                                        std::string_view meeting_id);

// Labels first; the summary document's "speaker_hints" fill the keys that no
// label named. Never fails.
SpeakerNames speaker_names(const std::vector<MeetingSpeaker>& speakers, const boost::json::value& document);

// seq -> startMs (negative raised to 0) for the given line numbers; lines
// without a row or without startMs get no entry. The caller holds the lock.
std::expected<std::map<std::uint32_t, std::uint64_t>, StoreError> segment_start_times(
    Connection& connection, std::string_view meeting_id, const std::set<std::uint32_t>& seqs);

}  // namespace velm::store
