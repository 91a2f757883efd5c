#pragma once
// The store's side of the upload to the account backend: version counters
// on meeting headers and lines, what is still pending, and the
// acknowledgements, which apply only while the uploaded version is current.

#include <velm/velm-store/error.h>
#include <velm/velm-store/segment.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::store {

class Store;

struct PendingMeeting {
  std::string id;
  std::string title;  // the meeting's own title
  std::string app_name;
  std::int64_t started_at = 0;
  std::int64_t duration_ms = 0;
  std::string languages;  // LanguagePair JSON
  std::int64_t speaker_count = 0;
  std::optional<std::int64_t> ended_at;
  std::int64_t header_ver = 0;
  std::int64_t header_synced_ver = 0;
  std::string summary_state;
  std::int64_t pending = 0;  // the meeting's pending lines
};

struct PendingSegment {
  Segment segment;
  std::int64_t seq = 0;
  std::int64_t ver = 0;
};

// The byte budget that means "no budget".
inline constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

// Which meetings the queue takes. A meeting whose only work is polling a
// pending summary takes a place only while that poll is due, so that such
// meetings never crowd out newer ones with data to upload.
struct QueueFilter {
  std::int64_t limit = 20;
  bool poll_all = false;              // every pending summary is due
  std::int64_t recent_after_ms = 0;   // else only those ended after this (Unix ms)
};

// The queue query: ?1 account id, ?2 limit, ?3 poll_all (0 or 1), ?4
// recent_after_ms. Public for its query plan and measurements.
extern const std::string_view kPendingMeetingsSql;

// Meetings of the account with a pending header, pending lines, a requested
// summary of an ended meeting or a pending summary due for a poll, oldest
// first.
std::expected<std::vector<PendingMeeting>, StoreError> pending_meetings(Store& store, std::string_view account_id,
                                                                        const QueueFilter& filter);

struct PendingSegments {
  std::vector<PendingSegment> rows;
  // (seq, ver) of pending lines whose stored data does not parse: they can
  // never be sent, and do not stop the others.
  std::vector<std::pair<std::int64_t, std::int64_t>> unreadable;
};
// Pending lines in seq order, bounded by rows and by an estimate of their
// text size; the first readable line is always taken.
std::expected<PendingSegments, StoreError> pending_segments(Store& store, std::string_view meeting_id,
                                                            std::int64_t limit, std::uint64_t budget);
// Acknowledges (seq, ver) pairs in one transaction; a line rewritten since
// it was read stays pending.
std::expected<void, StoreError> mark_segments_synced(Store& store, std::string_view meeting_id,
                                                     const std::vector<std::pair<std::int64_t, std::int64_t>>& acks);
std::expected<void, StoreError> mark_header_synced(Store& store, std::string_view meeting_id, std::int64_t version);
std::expected<void, StoreError> bump_header_version(Store& store, std::string_view meeting_id);
// Everything of the meeting pending again (the backend lost it).
std::expected<void, StoreError> reset_sync_state(Store& store, std::string_view meeting_id);
// Ended and its latest header acknowledged.
std::expected<bool, StoreError> meeting_fully_synced(Store& store, std::string_view meeting_id);
// "me", the speaker id cut to 16 characters, or "them".
std::string segment_speaker_key(const Segment& segment);

}  // namespace velm::store
