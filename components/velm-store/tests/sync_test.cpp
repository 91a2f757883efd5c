/*
 * Checks the upload queue: which meetings have work, which lines go into a batch, and how
 * acknowledgements clear them. Headers and lines carry a version and a synced version, and count
 * as unsent while the synced one lags behind. A batch hands out sequence numbers with versions,
 * and the acknowledgement brings the same pairs back, so an edit made in between stays queued. Raw
 * SQL sets up states that would otherwise take several calls.
 */
#include "test_support.h"

#include <velm/velm-store/summary.h>
#include <velm/velm-store/sync.h>

#include <gtest/gtest.h>

namespace velm::store {
namespace {

using fixture::line;
using fixture::StoreTest;

class SyncTest : public StoreTest {
 protected:
  std::vector<std::string> pending_ids(std::string_view account) {
    std::vector<std::string> ids;
    auto meetings = pending_meetings(*store, account, QueueFilter{});
    for (const auto& m : meetings.value()) ids.push_back(m.id);
    return ids;
  }
  // Reads from the meeting "m", which the test has to add first, and leaves out lines reported as
  // unreadable.
  std::vector<std::int64_t> pending_seqs(std::int64_t limit, std::uint64_t budget) {
    std::vector<std::int64_t> seqs;
    auto pending = pending_segments(*store, "m", limit, budget);
    for (const auto& p : pending.value().rows) seqs.push_back(p.seq);
    return seqs;
  }
  // The target text is emptied so that the source text alone sets the size counted against the
  // budget.
  Segment sized(std::string id, std::size_t text_bytes) {
    Segment s = line(std::move(id), StreamSide::me, 0);
    s.source_text = std::string(text_bytes, 'x');
    s.target_text.clear();
    return s;
  }
};

TEST_F(SyncTest, PendingMeetingsOfTheAccountOnly) {
  add_meeting("old", 100, "acct");
  add_meeting("new", 200, "acct");
  add_meeting("local", 50);
  add_meeting("foreign", 10, "other");
  // Meetings come by start time, 100 before 200. The other account's meeting starts earliest, at
  // 10, and is still not listed, nor is the one without an account.
  EXPECT_EQ(pending_ids("acct"), (std::vector<std::string>{"old", "new"}));

  // A new meeting's header is at version 1, so acknowledging 1 clears the only work "old" had.
  ASSERT_TRUE(mark_header_synced(*store, "old", 1).has_value());
  EXPECT_EQ(pending_ids("acct"), std::vector<std::string>{"new"});
  ASSERT_TRUE(set_summary_state(*store, "old", "requested").has_value());
  EXPECT_EQ(pending_ids("acct"), std::vector<std::string>{"new"});  // requested, but not ended
  raw().exec("UPDATE meetings SET ended_at = 1 WHERE id = 'old'");
  add_line("new", line("a", StreamSide::me, 0));
  // Now that "old" has ended, its requested summary counts as work. Its earlier start gives it the
  // single place ahead of "new".
  auto listed = pending_meetings(*store, "acct", QueueFilter{.limit = 1}).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "old");
  EXPECT_EQ(listed[0].summary_state, "requested");
  EXPECT_EQ(pending_meetings(*store, "acct", QueueFilter{}).value()[1].pending, 1);
}

// A meeting whose only work is a summary poll takes a queue place only while
// the poll is due; a requested summary waits for the meeting's end.
TEST_F(SyncTest, PollOnlyMeetingsDoNotCrowdOutUploads) {
  for (int i = 0; i < 3; ++i) {
    const std::string id = "polled" + std::to_string(i);
    add_meeting(id, i, "acct");
    // The last argument gives the three meetings the times 1000, 2000 and 3000, which
    // recent_after_ms is compared with below.
    ASSERT_TRUE(end_meeting(*store, id, 10, 0, 1000 * (i + 1)).has_value());
    // Ending a meeting raises its header version, so the header is marked as sent afterwards; only
    // the summary poll is left as work.
    raw().exec("UPDATE meetings SET header_synced_ver = header_ver, summary_state = 'pending' WHERE id = '" + id + "'");
  }
  add_meeting("live", 5, "acct");
  raw().exec("UPDATE meetings SET header_synced_ver = header_ver, summary_state = 'requested' WHERE id = 'live'");
  add_meeting("upload", 10, "acct");
  auto ids = [&](QueueFilter filter) {
    std::vector<std::string> out;
    auto meetings = pending_meetings(*store, "acct", filter);
    for (const auto& m : meetings.value()) out.push_back(m.id);
    return out;
  };
  // The cutoff of 1500 leaves out polled0. The other two start before "upload" and fill both
  // places.
  EXPECT_EQ(ids({.limit = 2, .poll_all = false, .recent_after_ms = 1500}), (std::vector<std::string>{"polled1", "polled2"}));
  // No poll is later than 5000, so the upload gets its place.
  EXPECT_EQ(ids({.limit = 2, .poll_all = false, .recent_after_ms = 5000}), std::vector<std::string>{"upload"});
  // poll_all ignores the cutoff. "live" is still missing because it has not ended.
  EXPECT_EQ(ids({.limit = 20, .poll_all = true, .recent_after_ms = 5000}),
            (std::vector<std::string>{"polled0", "polled1", "polled2", "upload"}));
}

// Every pass runs the queue query: it must find a meeting's pending lines
// through their own index, never by reading all of the meeting's lines.
TEST_F(SyncTest, QueueQueryFindsPendingLinesThroughTheirIndex) {
  // EXPLAIN QUERY PLAN describes the steps without running the query, so no parameter needs a
  // value.
  std::string sql = "EXPLAIN QUERY PLAN " + std::string(kPendingMeetingsSql);
  // The connection needs a name here: a temporary would close at the end of its statement, while
  // stmt still depends on it.
  fixture::RawDb db = raw();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  std::vector<std::string> segment_steps;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 3 of a plan row holds the readable description of the step.
    const std::string step = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    if (step.starts_with("SEARCH s ") || step.starts_with("SCAN s")) segment_steps.push_back(step);
  }
  sqlite3_finalize(stmt);
  // The query reaches the lines twice, and both steps must use this index. The comparison is with
  // SQLite's own wording, so a change of that wording also shows up here.
  EXPECT_EQ(segment_steps, std::vector<std::string>(2, "SEARCH s USING INDEX segments_pending (meeting_id=?)"));
}

TEST_F(SyncTest, BatchesAreBoundedByRowsAndBudget) {
  add_meeting("m", 0, "acct");
  for (int i = 0; i < 3; ++i) add_line("m", sized("s" + std::to_string(i), 100000 - 128));
  // Each text has 99872 bytes: two make 199744 and fit into 262144, a third would make 299616.
  EXPECT_EQ(pending_seqs(200, 262144), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(pending_seqs(1, kNoBudget), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(pending_seqs(1000, kNoBudget), (std::vector<std::int64_t>{0, 1, 2}));
  add_meeting("big", 0, "acct");
  add_line("big", sized("huge", 300000));
  // A single line larger than the whole budget is still handed out; otherwise it could never be
  // sent and would hold up the lines after it.
  EXPECT_EQ(pending_segments(*store, "big", 200, 262144).value().rows.size(), 1u);

  // An unreadable line is reported beside the others, never in their way.
  raw().exec("UPDATE segments SET data = 'x' WHERE seq = 0 AND meeting_id = 'm'");
  auto read = pending_segments(*store, "m", 200, kNoBudget).value();
  // The pair is the sequence number and the version, the same form acknowledgements take.
  EXPECT_EQ(read.unreadable, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}}));
  ASSERT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(read.rows[0].seq, 1);
}

TEST_F(SyncTest, AcknowledgementsApplyOnlyToTheUploadedVersion) {
  add_meeting("m", 0, "acct");
  Segment a = line("a", StreamSide::them, 0, "s");
  add_line("m", a);
  add_line("m", line("b", StreamSide::me, 5));
  auto batch = pending_segments(*store, "m", 200, kNoBudget).value().rows;
  a.target_text = "rewritten during upload";
  add_line("m", a);
  std::vector<std::pair<std::int64_t, std::int64_t>> acks;
  for (const auto& p : batch) acks.emplace_back(p.seq, p.ver);
  ASSERT_TRUE(mark_segments_synced(*store, "m", acks).has_value());
  EXPECT_EQ(pending_seqs(200, kNoBudget), std::vector<std::int64_t>{0});
  ASSERT_TRUE(mark_segments_synced(*store, "m", {}).has_value());

  ASSERT_TRUE(end_meeting(*store, "m", 5, 2, 10).has_value());  // header_ver 2
  // An acknowledgement of an outdated header version succeeds but leaves the synced version at 0.
  ASSERT_TRUE(mark_header_synced(*store, "m", 1).has_value());
  EXPECT_EQ(raw().scalar("SELECT header_synced_ver FROM meetings"), "0");
  ASSERT_TRUE(mark_header_synced(*store, "m", 2).has_value());
  EXPECT_TRUE(meeting_fully_synced(*store, "m").value());  // a pending line does not count here

  ASSERT_TRUE(reset_sync_state(*store, "m").has_value());
  ASSERT_TRUE(bump_header_version(*store, "m").has_value());
  // The query names no meeting and relies on "m" being the only one until "live" is added.
  EXPECT_EQ(raw().scalar("SELECT header_ver || ',' || header_synced_ver FROM meetings"), "3,0");
  EXPECT_EQ(pending_seqs(200, kNoBudget), (std::vector<std::int64_t>{0, 1}));
  EXPECT_FALSE(meeting_fully_synced(*store, "m").value());
  EXPECT_EQ(meeting_fully_synced(*store, "nobody").error().kind, StoreError::Kind::not_found);

  add_meeting("live", 0, "acct");
  ASSERT_TRUE(mark_header_synced(*store, "live", 1).has_value());
  // A sent header is not enough: the meeting has not ended yet.
  EXPECT_FALSE(meeting_fully_synced(*store, "live").value());

  // One failing acknowledgement keeps none of the list.
  raw().exec("CREATE TRIGGER refuse BEFORE UPDATE OF synced_ver ON segments WHEN NEW.seq = 1 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(mark_segments_synced(*store, "m", {{0, 2}, {1, 1}}).has_value());
  EXPECT_EQ(raw().scalar("SELECT group_concat(synced_ver) FROM segments WHERE meeting_id = 'm'"), "0,0");
}

TEST(SyncRules, SegmentSpeakerKey) {
  Segment me = line("1", StreamSide::me, 0, "someone");
  // The cut counts characters, not bytes: each é takes two bytes in UTF-8, so 16 bytes would hold
  // only eight of them.
  Segment long_id = line("2", StreamSide::them, 0, "ééééééééééééééééééééxyz");
  Segment none = line("3", StreamSide::them, 0);
  Segment empty = line("4", StreamSide::them, 0, "");
  // On the user's own stream the speaker id is ignored.
  EXPECT_EQ(segment_speaker_key(me), "me");
  EXPECT_EQ(segment_speaker_key(long_id), "éééééééééééééééé");
  EXPECT_EQ(segment_speaker_key(none), "them");
  EXPECT_EQ(segment_speaker_key(empty), "them");
}

}  // namespace
}  // namespace velm::store
