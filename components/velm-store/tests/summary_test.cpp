/*
 * Checks how a summary document, a JSON value, becomes a view and a recap, and how both reach a
 * meeting's row. The first tests feed literals straight to the document functions. The SummaryTest
 * cases work on a meeting "m" in a fresh store, change it through the store's functions and
 * compare either their results or the raw columns. Inside a case each step starts from the row the
 * step before left behind, so the order of the calls matters.
 */
#include "test_support.h"

#include <velm/velm-store/summary.h>

#include <velm/shared-types/json_read.h>

#include <gtest/gtest.h>

namespace velm::store {
namespace {

using fixture::line;
using fixture::LogCapture;
using fixture::StoreTest;

boost::json::value doc(std::string_view text) { return json::parse(text).value(); }

TEST(SummaryDocument, LineReferences) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> seq;
  };
  // A reference is a capital L, an optional plus and digits up to the end of the text. The value
  // must fit 32 bits: 4294967295 is taken, 4294967296 is not. Spaces are refused here, so a caller
  // that tolerates them has to trim first.
  const Case cases[] = {{"L12", 12},         {"L+12", 12},      {"L0", 0},         {"L4294967295", 4294967295u},
                        {"l12", std::nullopt}, {"L", std::nullopt}, {"L-1", std::nullopt}, {"L4294967296", std::nullopt},
                        {" L12", std::nullopt}, {"L12 ", std::nullopt}, {"L+", std::nullopt}, {"L1x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_line_ref(c.text), c.seq) << c.text;

  auto document = doc(R"({"decisions":[{"lines":["L7","L3"]}],"action_items":[{"task":"","lines":["L9"]}],)"
                      R"("questions":["L1"],"chapters":[{"start_line":" L2 "},{"start_line":"x"}]})");
  EXPECT_EQ(collect_summary_lines(document), (std::set<std::uint32_t>{2, 3, 7, 9}));
}

TEST(SummaryDocument, ViewAndRecapFromADocument) {
  auto document = doc(R"({
    "title": "  Weekly sync ",
    "tldr": ["  first ", {"text": "second"}, {"text": "  "}, 5],
    "decisions": ["plain string", {"text": "ship it", "status": "open", "lines": ["L7", "L3"]},
                  {"text": "argue", "status": "disagreed"}, {"text": "fine", "status": "Open"}, {"status": "open"}],
    "action_items": [{"task": "write docs", "owner": "me", "due_text": "friday", "due": "ignored"},
                     {"text": "fix bug", "owner": "unknown", "due_date": "2026-01-01"},
                     {"owner": "nobody"},
                     {"task": "write docs", "owner": "abcdefghijklmnopqrst"},
                     "not an object"],
    "questions": [{"text": "why?", "asked_by": "s2", "lines": ["L3"]}, {"asked_by": "s2"}],
    "chapters": [{"title": "Intro", "start_line": " L3 ", "points": ["p1", {"text": "p2"}]},
                 {"points": ["lost"]}]
  })");
  // Names are filed under shortened keys: "abcdefghijklmnop" is the first 16 characters of the
  // 20-letter owner in the document, and "them" serves the owner "unknown".
  SpeakerNames names = {{"them", "Guest"}, {"abcdefghijklmnop", "Long Name"}};
  std::map<std::uint32_t, std::uint64_t> times = {{3, 3000}};
  // Stored items are matched by text, not by position: "write docs" is found at index 0, while
  // "fix bug" gets no index although "other" stands at its position.
  MeetingRecap stored{{}, {{std::nullopt, "write docs", std::nullopt, true}, {std::nullopt, "other", std::nullopt, true}}};

  auto view = build_ai_summary(document, names, times, &stored);
  EXPECT_EQ(view.title, "Weekly sync");
  EXPECT_EQ(view.overview, (std::vector<std::string>{"first", "second"}));
  // Five entries leave three: the view drops the plain string and the entry without text. The
  // recap below still keeps the plain string as a bullet.
  ASSERT_EQ(view.decisions.size(), 3u);
  EXPECT_EQ(view.decisions[0].status, DecisionStatus::open);
  EXPECT_EQ(view.decisions[0].line, (SummaryLineRef{3, 3000}));
  EXPECT_EQ(view.decisions[1].status, DecisionStatus::disagreed);
  // Status words are case-sensitive: "Open" is not recognised and falls back to agreed.
  EXPECT_EQ(view.decisions[2].status, DecisionStatus::agreed);
  // The item without a task and the bare string are dropped. "text" stands in where "task" is
  // absent, which keeps "fix bug".
  ASSERT_EQ(view.action_items.size(), 3u);
  EXPECT_EQ(view.action_items[0].owner, (SummaryPerson{"me", true, std::nullopt}));
  // due_text is used and the "due" key beside it is ignored; the second item shows due_date being
  // used when there is no due_text.
  EXPECT_EQ(view.action_items[0].due, "friday");
  EXPECT_EQ(view.action_items[0].recap_index, 0u);
  EXPECT_TRUE(view.action_items[0].done);
  // The person keeps the key "unknown", but the name is looked up under "them".
  EXPECT_EQ(view.action_items[1].owner, (SummaryPerson{"unknown", false, "Guest"}));
  EXPECT_EQ(view.action_items[1].recap_index, std::nullopt);  // "other" at position 1
  EXPECT_EQ(view.action_items[2].owner->name, "Long Name");
  ASSERT_EQ(view.questions.size(), 1u);
  EXPECT_EQ(view.questions[0].asked_by, (SummaryPerson{"s2", false, std::nullopt}));
  // A chapter without a title is dropped together with its points.
  ASSERT_EQ(view.chapters.size(), 1u);
  EXPECT_EQ(view.chapters[0].line, (SummaryLineRef{3, 3000}));
  EXPECT_EQ(view.chapters[0].points, (std::vector<std::string>{"p1", "p2"}));

  // Two earlier items share a text, the first done and the second not. The new items with that
  // text get true and then false, so one tick does not spread to both. "fix bugs" is done but
  // differs from "fix bug" by a letter, so nothing carries over.
  MeetingRecap previous{{}, {{std::nullopt, "write docs", std::nullopt, true},
                             {std::nullopt, "write docs", std::nullopt, false},
                             {std::nullopt, "fix bugs", std::nullopt, true}}};
  // The second argument is the name written for the owner "me".
  auto recap = build_recap(document, "我", names, &previous);
  EXPECT_EQ(recap.bullets,
            (std::vector<std::string>{"first", "second", "plain string", "ship it", "argue", "fine"}));
  ASSERT_EQ(recap.action_items.size(), 3u);
  EXPECT_EQ(recap.action_items[0], (ActionItem{"我", "write docs", "friday", true}));
  EXPECT_EQ(recap.action_items[1], (ActionItem{"Guest", "fix bug", "2026-01-01", false}));
  EXPECT_EQ(recap.action_items[2], (ActionItem{"Long Name", "write docs", std::nullopt, false}));

  // A document that is not an object gives an empty result instead of an error.
  auto odd = doc(R"(["not", "an object"])");
  EXPECT_EQ(build_recap(odd, "Me", {}, nullptr), MeetingRecap{});
  EXPECT_FALSE(build_ai_summary(odd, {}, {}, nullptr).title.has_value());
  // Keys are written sorted at each level while arrays keep their order. Equal documents thus give
  // equal text whatever order their keys arrived in.
  EXPECT_EQ(write_summary_document(doc(R"({"b":[1,2.5,"x"],"a":{"d":null,"c":true}})")),
            R"({"a":{"c":true,"d":null},"b":[1,2.5,"x"]})");
}

class SummaryTest : public StoreTest {
 protected:
  // The base set-up opens the store, which add_meeting needs, so it has to run first.
  void SetUp() override {
    StoreTest::SetUp();
    add_meeting("m", 100, "acct");
  }
  // Joining with NULL in SQLite makes the whole result NULL, so each column that may be NULL is
  // replaced by '-' first.
  std::string columns() {
    return raw().scalar("SELECT summary_state || '|' || ifnull(summary_error, '-') || '|' || ifnull(summary, '-') || "
                        "'|' || ifnull(recap, '-') FROM meetings WHERE id = 'm'");
  }
  // Returns whether the row changed. An error is recorded as a test failure and then reads as
  // false, so expecting false cannot hide one.
  bool apply(std::string state, std::optional<std::string> document = std::nullopt, bool keep = false,
             std::optional<std::string> error = std::nullopt) {
    SummaryUpdate update{std::move(state), std::move(error),
                         document ? std::optional(doc(*document)) : std::nullopt};
    auto changed = apply_summary_update(*store, "m", update, keep);
    EXPECT_TRUE(changed.has_value()) << changed.error().message;
    return changed.value_or(false);
  }
};

TEST_F(SummaryTest, ApplyingRepliesStoresStateErrorDocumentAndRecap) {
  {
    LogCapture log("velm_store::sync");
    // State names are case-sensitive: an unknown one changes nothing, not even the document sent
    // with it, and leaves a log line.
    EXPECT_FALSE(apply("Ready", R"({"title":"x"})"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"unknown summary state state=\"Ready\""});
  }
  // "running" is stored as "pending", which is why the "pending" that follows changes nothing.
  EXPECT_TRUE(apply("running"));
  EXPECT_EQ(columns(), "pending|-|-|-");
  EXPECT_FALSE(apply("pending"));
  EXPECT_FALSE(apply("ready"));  // neither the reply nor the row has a document

  // One reply writes the state, the document with sorted keys and the recap derived from it, where
  // the owner "me" becomes "我".
  EXPECT_TRUE(apply("ready", R"({"tldr":["t"],"action_items":[{"task":"a","owner":"me"}],"title":"T"})"));
  EXPECT_EQ(columns(), R"(ready|-|{"action_items":[{"owner":"me","task":"a"}],"title":"T","tldr":["t"]}|)"
                       R"({"bullets":["t"],"actionItems":[{"owner":"我","text":"a","due":null,"done":false}]})");
  // The same content with its keys in another order is no change, because the sorted text is
  // equal.
  EXPECT_FALSE(apply("ready", R"({"title":"T","tldr":["t"],"action_items":[{"owner":"me","task":"a"}]})"));

  // A tick set by the user must survive a new document: task "a" stays done because its text is
  // the same, although its owner is now null.
  ASSERT_TRUE(set_action_item_done(*store, "m", 0, true).has_value());
  EXPECT_TRUE(apply("ready", R"({"action_items":[{"task":"a"},{"task":"b"}]})"));
  EXPECT_NE(columns().find(R"({"owner":null,"text":"a","due":null,"done":true})"), std::string::npos);

  EXPECT_TRUE(apply("failed", std::nullopt, false, "backend broke"));
  EXPECT_EQ(columns().substr(0, 21), "failed|backend broke|");
  // An error is stored with "failed" only; one sent along with "pending" is dropped, and the old
  // one is cleared.
  EXPECT_TRUE(apply("pending", std::nullopt, false, "ignored"));
  EXPECT_EQ(columns().substr(0, 10), "pending|-|");
  EXPECT_TRUE(apply("ready"));  // a document is already stored: the state alone changes
  EXPECT_NE(columns().find(R"("task":"b")"), std::string::npos);

  // With the last argument true, a "pending" reply must not overwrite "requested"; with false it
  // does.
  ASSERT_TRUE(set_summary_state(*store, "m", "requested").value());
  EXPECT_FALSE(apply("pending", std::nullopt, true));
  EXPECT_EQ(columns().substr(0, 10), "requested|");
  EXPECT_TRUE(apply("pending", std::nullopt, false));

  auto missing = apply_summary_update(*store, "nobody", {"pending", {}, {}}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(store_error_display(missing.error()), "not found: meeting nobody");

  // The stored text is no longer JSON, so even a reply without a document fails with a
  // serialization error.
  raw().exec("UPDATE meetings SET summary = 'broken'");
  auto broken = apply_summary_update(*store, "m", {"failed", {}, {}}, false);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StoreError::Kind::serialization);
}

TEST_F(SummaryTest, StateSettersAndRequestedFlag) {
  // A new meeting already holds "none", so setting it reports no change.
  EXPECT_FALSE(set_summary_state(*store, "m", "none").value());
  EXPECT_TRUE(set_summary_state(*store, "m", "running").value());
  EXPECT_EQ(columns().substr(0, 8), "pending|");
  EXPECT_TRUE(set_summary_state(*store, "m", "requested").value());
  EXPECT_TRUE(summary_is_requested(*store, "m").value());
  // While the state is "requested" this setter refuses "skipped"; after "ready" the same call goes
  // through.
  EXPECT_FALSE(set_summary_state_unless_requested(*store, "m", "skipped").value());
  EXPECT_TRUE(set_summary_state(*store, "m", "ready").value());
  EXPECT_TRUE(set_summary_state_unless_requested(*store, "m", "skipped").value());
  EXPECT_FALSE(summary_is_requested(*store, "m").value());
  // An unknown meeting is merely "no change" to the setter, but a not_found error to
  // summary_is_requested.
  EXPECT_FALSE(set_summary_state(*store, "nobody", "none").value());
  EXPECT_EQ(summary_is_requested(*store, "nobody").error().kind, StoreError::Kind::not_found);
}

TEST_F(SummaryTest, SyncStatusFollowsAccountAndUploads) {
  add_meeting("local", 5);
  auto local = summary_sync_status(*store, "local", "acct").value();
  EXPECT_EQ(local.state, SummaryState::none);
  EXPECT_FALSE(local.synced || local.other_account || local.uploading || local.offline);

  // The row still holds "none", yet the status reads pending while the meeting's own account has
  // something to upload.
  auto mine = summary_sync_status(*store, "m", "acct").value();
  EXPECT_EQ(mine.state, SummaryState::pending);
  EXPECT_TRUE(mine.synced);
  EXPECT_TRUE(mine.uploading);
  EXPECT_FALSE(mine.other_account);
  // Seen from another account the meeting is not uploading, though its header is still unsent.
  // Without any account it does not count as another account's.
  auto other = summary_sync_status(*store, "m", "someone else").value();
  EXPECT_TRUE(other.other_account);
  EXPECT_FALSE(other.uploading);
  auto nobody = summary_sync_status(*store, "m", std::nullopt).value();
  EXPECT_FALSE(nobody.other_account);

  // With the header marked as sent nothing is left to upload, and an unknown state in the row
  // reads as none.
  raw().exec("UPDATE meetings SET header_synced_ver = header_ver, summary_state = 'bogus'");
  auto synced = summary_sync_status(*store, "m", "acct").value();
  EXPECT_EQ(synced.state, SummaryState::none);
  EXPECT_FALSE(synced.uploading);
  add_line("m", line("a", StreamSide::me, 0));
  // The header is marked as sent again after the line was added, so the unsent line alone accounts
  // for uploading.
  raw().exec("UPDATE meetings SET header_synced_ver = header_ver, summary_state = 'failed', summary_error = 'e'");
  auto pending_line = summary_sync_status(*store, "m", "acct").value();
  EXPECT_TRUE(pending_line.uploading);
  EXPECT_EQ(pending_line.state, SummaryState::failed);
  EXPECT_EQ(pending_line.error, "e");
  EXPECT_EQ(summary_sync_status(*store, "nobody", std::nullopt).error().kind, StoreError::Kind::not_found);
}

TEST_F(SummaryTest, SpeakersNamesAndStartTimes) {
  Segment a1 = line("1", StreamSide::them, 5000, "a");
  // The spaces are there to show that meeting_speakers returns the label as stored, while
  // speaker_names trims it. The first label wins over the later one of the same speaker.
  a1.speaker->label = " Anna ";
  Segment a2 = line("2", StreamSide::them, 9000, "a");
  a2.speaker->label = "Later label";
  add_line("m", a1);
  add_line("m", line("3", StreamSide::them, 1000, "b"));
  add_line("m", a2);
  add_line("m", line("4", StreamSide::me, 3000));
  add_line("m", line("5", StreamSide::them, 4000, ""));
  add_line("m", line("6", StreamSide::them, 10, "partial-only", Stability::partial));
  add_line("m", line("7", StreamSide::them, 20, "abcdefghijklmnopqrst"));
  // Puts a negative start into the stored line. It still sorts first, and segment_start_times
  // returns it as 0.
  raw().exec("UPDATE segments SET data = json_set(data, '$.startMs', -4) WHERE segment_id = '3'");

  auto conn = store->lock();
  auto speakers = meeting_speakers(*conn, "m").value();
  std::vector<std::string> keys;
  for (const auto& s : speakers) keys.push_back(s.key + (s.label ? "=" + *s.label : ""));
  // Speakers come in the order of their first start: "b", then 20, 3000, 4000 and 5000. An empty
  // id becomes "unknown", and a speaker with only partial lines is left out although its start of
  // 10 would place it second.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "abcdefghijklmnopqrst", "me", "unknown", "a= Anna "}));
  EXPECT_TRUE(speakers[2].me);

  // The label "Anna" beats the hint for "a". " unknown " is trimmed and filed under "them", the
  // long key is cut to 16 characters, and the empty key and the bare string are skipped.
  auto hints = doc(R"({"speaker_hints":[{"key":"a","name":"Hint A"},{"key":" unknown ","name":" Guest "},)"
                   R"({"key":"abcdefghijklmnopqrst","name":"Long"},{"key":"","name":"x"},"junk"]})");
  EXPECT_EQ(speaker_names(speakers, hints),
            (SpeakerNames{{"a", "Anna"}, {"abcdefghijklmnop", "Long"}, {"them", "Guest"}}));
  EXPECT_EQ(speaker_names(speakers, doc(R"({"speaker_hints":{}})")), (SpeakerNames{{"a", "Anna"}}));

  auto times = segment_start_times(*conn, "m", {0, 1, 42}).value();
  EXPECT_EQ(times, (std::map<std::uint32_t, std::uint64_t>{{0, 5000}, {1, 0}}));
}

}  // namespace
}  // namespace velm::store
