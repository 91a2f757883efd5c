/*
 * Tracks what still has to be uploaded by comparing version numbers: a header or segment is
 * pending while its version is above its synced version. pending_meetings finds the meetings with
 * work, pending_segments reads a batch of one meeting's lines, and the mark functions record what
 * was confirmed. A confirmation names the version that was read, so a change made in between stays
 * pending. Each function takes the store lock for its own duration, so rows may change between
 * calls.
 */
#include <velm/velm-store/store.h>
#include <velm/velm-store/sync.h>
#include <velm/shared-types/text.h>

namespace velm::store {
namespace {

// Counts the bytes of the texts plus a fixed 128, so even a line without text uses up some of the
// budget. It is an estimate, not the encoded size.
std::uint64_t estimated_size(const Segment& segment) {
  return segment.source_text.size() + segment.target_text.size() +
         (segment.polished_target ? segment.polished_target->size() : 0) + 128;
}

// Runs one statement with `args` bound in order from ?1. Success does not tell whether a row
// matched.
template <typename... Args>
std::expected<void, StoreError> run_one(Store& store, std::string_view sql, const Args&... args) {
  auto conn = store.lock();
  auto statement = conn->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(args...);
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// Left to itself, SQLite looks for a meeting's pending lines through the
// transcript's index and so reads every line of every meeting of the
// account on each pass; the pending lines' own index holds only those.
const std::string_view kPendingMeetingsSql =
    "SELECT m.id, m.title, m.app_name, m.started_at, m.duration_ms, m.languages, m.speaker_count, m.ended_at,"
    " m.header_ver, m.header_synced_ver, m.summary_state,"
    " (SELECT COUNT(*) FROM segments s INDEXED BY segments_pending WHERE s.meeting_id = m.id AND s.ver > s.synced_ver)"
    " FROM meetings m WHERE m.account_id = ?1 AND (m.header_ver > m.header_synced_ver"
    " OR EXISTS (SELECT 1 FROM segments s INDEXED BY segments_pending"
    " WHERE s.meeting_id = m.id AND s.ver > s.synced_ver)"
    " OR (m.summary_state = 'requested' AND m.ended_at IS NOT NULL)"
    " OR (m.summary_state = 'pending' AND (?3 OR m.ended_at > ?4)))"
    " ORDER BY m.started_at LIMIT ?2";

// Lists the account's meetings that need an upload or a look at their summary, oldest start first
// and at most `limit`. A requested summary counts only once the meeting has ended.
std::expected<std::vector<PendingMeeting>, StoreError> pending_meetings(Store& store, std::string_view account_id,
                                                                        const QueueFilter& filter) {
  auto conn = store.lock();
  auto statement = conn->prepare(kPendingMeetingsSql);
  if (!statement) return std::unexpected(statement.error());
  // The order follows ?1 to ?4 in the statement. `poll_all` is bound as 1 or 0 and lets in every
  // pending summary; otherwise only meetings that ended after `recent_after_ms` qualify, which
  // leaves out those without an end time.
  statement->bind_all(account_id, filter.limit, std::int64_t{filter.poll_all ? 1 : 0}, filter.recent_after_ms);
  std::vector<PendingMeeting> meetings;
  for (;;) {
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    PendingMeeting m;
    m.id = statement->text(0);
    m.title = statement->text(1);
    m.app_name = statement->text(2);
    m.started_at = statement->int64(3);
    m.duration_ms = statement->int64(4);
    m.languages = statement->text(5);
    m.speaker_count = statement->int64(6);
    m.ended_at = statement->optional_int64(7);
    m.header_ver = statement->int64(8);
    m.header_synced_ver = statement->int64(9);
    m.summary_state = statement->text(10);
    m.pending = statement->int64(11);
    if (statement->error()) return std::unexpected(*statement->error());
    meetings.push_back(std::move(m));
  }
  return meetings;
}

// Returns pending lines in `seq` order until `limit` rows are read or the size budget is reached.
// Lines that do not parse are reported apart and use none of the budget, though they count towards
// `limit`.
std::expected<PendingSegments, StoreError> pending_segments(Store& store, std::string_view meeting_id,
                                                            std::int64_t limit, std::uint64_t budget) {
  auto conn = store.lock();
  auto statement = conn->prepare("SELECT seq, ver, data FROM segments "
                                 "WHERE meeting_id = ?1 AND ver > synced_ver ORDER BY seq LIMIT ?2");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id, limit);
  PendingSegments pending;
  std::uint64_t total = 0;
  for (;;) {
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::int64_t seq = statement->int64(0);
    std::int64_t ver = statement->int64(1);
    auto text = statement->text_view(2);
    if (statement->error()) return std::unexpected(*statement->error());
    auto segment = parse_segment(text);
    if (!segment) {
      // The version goes along with the number, the same pair mark_segments_synced takes. Going on
      // here keeps one bad line from blocking those after it.
      pending.unreadable.emplace_back(seq, ver);
      continue;
    }
    const std::uint64_t size = estimated_size(*segment);
    // The first readable line is taken whatever its size, or one above the budget would stop
    // progress for good. With a budget of 1000, sizes 600 and 400 both fit, while 600 and 500 stop
    // after the first, as 600 > 1000 - 500. Testing size > budget first keeps the unsigned
    // subtraction from wrapping. Stopping, not skipping, keeps the order.
    if (!pending.rows.empty() && (size > budget || total > budget - size)) break;
    total += size;
    pending.rows.push_back({std::move(*segment), seq, ver});
  }
  return pending;
}

// Records confirmed (seq, ver) pairs in one transaction, so they take effect together at the
// commit.
std::expected<void, StoreError> mark_segments_synced(Store& store, std::string_view meeting_id,
                                                     const std::vector<std::pair<std::int64_t, std::int64_t>>& acks) {
  auto conn = store.lock();
  auto transaction = Transaction::begin(*conn);
  if (!transaction) return std::unexpected(transaction.error());
  for (const auto& [seq, ver] : acks) {
    auto statement =
        conn->prepare("UPDATE segments SET synced_ver = ?3 WHERE meeting_id = ?1 AND seq = ?2 AND ver = ?3");
    if (!statement) return std::unexpected(statement.error());
    statement->bind_all(meeting_id, seq, ver);
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
  }
  return transaction->commit();
}

// Follows the same rule as the segments: if the header changed since `version` was read, nothing
// is updated and it stays pending.
std::expected<void, StoreError> mark_header_synced(Store& store, std::string_view meeting_id, std::int64_t version) {
  return run_one(store, "UPDATE meetings SET header_synced_ver = ?2 WHERE id = ?1 AND header_ver = ?2", meeting_id,
                 version);
}

// A header in sync becomes pending again, and a confirmation still under way for the old version
// no longer matches.
std::expected<void, StoreError> bump_header_version(Store& store, std::string_view meeting_id) {
  return run_one(store, "UPDATE meetings SET header_ver = header_ver + 1 WHERE id = ?1", meeting_id);
}

// Makes every segment and header with a version above 0 pending again. One transaction covers both
// tables, so the meeting is never left half reset.
std::expected<void, StoreError> reset_sync_state(Store& store, std::string_view meeting_id) {
  auto conn = store.lock();
  auto transaction = Transaction::begin(*conn);
  if (!transaction) return std::unexpected(transaction.error());
  for (const char* sql :
       {"UPDATE segments SET synced_ver = 0 WHERE meeting_id = ?1", "UPDATE meetings SET header_synced_ver = 0 WHERE id = ?1"}) {
    auto done = conn->execute_with_text(sql, meeting_id);
    if (!done) return std::unexpected(done.error());
  }
  return transaction->commit();
}

// True once the meeting has ended and its newest header is confirmed. Segment versions are not
// part of the answer.
std::expected<bool, StoreError> meeting_fully_synced(Store& store, std::string_view meeting_id) {
  auto conn = store.lock();
  auto statement =
      conn->prepare("SELECT status = 'ended' AND header_synced_ver >= header_ver FROM meetings WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id);
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
  bool synced = statement->boolean(0);
  if (statement->error()) return std::unexpected(*statement->error());
  return synced;
}

// The user's stream wins over a speaker id. Ids that agree in the part first_chars keeps for 16
// share a key, and a line without an id gets "them".
std::string segment_speaker_key(const Segment& segment) {
  if (segment.stream == StreamSide::me) return "me";
  if (segment.speaker && !segment.speaker->id.empty()) return std::string(text::first_chars(segment.speaker->id, 16));
  return "them";
}

}  // namespace velm::store
