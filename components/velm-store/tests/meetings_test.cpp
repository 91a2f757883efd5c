/*
 * Checks meetings and their lines over their whole life: storing lines, ending and deleting a
 * meeting, recovering interrupted ones, and paging through lists and transcripts. Tests write
 * through the store, then use raw() to read columns directly or to damage stored JSON. Two rules
 * run through them: a line's ver moves only when its content changes, and a text that does not
 * read hides as little as possible, is logged once per kind of read and is left out of totals.
 * LogCapture must exist before the first read that meets a damaged row, since later reads stay
 * silent.
 */
#include "test_support.h"

#include <velm/velm-store/detail.h>
#include <velm/velm-store/meetings.h>

#include <gtest/gtest.h>

#include <functional>

namespace velm::store {
namespace {

using fixture::line;
using fixture::LogCapture;
using fixture::StoreTest;

class MeetingsTest : public StoreTest {
 protected:
  std::string row(const std::string& sql) { return raw().scalar(sql); }
};

// What a list shows when paged as the front-end pages it, two items at a
// time, each next offset being the number of items already shown: the ids
// and the last total.
template <class Item>
std::string walk_pages(const std::function<std::expected<ItemPage<Item>, StoreError>(std::uint32_t)>& page_at) {
  std::string shown;
  std::uint32_t offset = 0;
  // Ten pages is far more than these tests need; the bound turns a total that is never reached
  // into a failing string instead of an endless loop.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = page_at(offset);
    if (!page) return "error " + page.error().message;
    for (const Item& item : page->items) shown += item.id + " ";
    offset += static_cast<std::uint32_t>(page->items.size());
    // An empty page also ends the walk. A total that counts hidden items then still shows up in
    // the returned text, next to the shorter list of ids.
    if (page->items.empty() || offset >= page->total) return shown + "total=" + std::to_string(page->total);
  }
  return shown + "and no end";
}

TEST_F(MeetingsTest, UpsertKeepsSeqAndMovesVersionsOnlyOnContentChanges) {
  add_meeting("m1", 1000);
  add_line("m1", line("a", StreamSide::them, 0, "s1", Stability::partial));
  add_line("m1", line("b", StreamSide::me, 10));
  EXPECT_EQ(row("SELECT group_concat(segment_id || ':' || seq || ':' || ver || ':' || synced_ver, ' ') FROM "
                "(SELECT * FROM segments ORDER BY seq)"),
            "a:0:1:0 b:1:1:0");

  // A marker far below any real clock value: if a later write touches the meeting, the 7 is gone.
  raw().exec("UPDATE meetings SET updated_at = 7");
  // Only stability, spoken and the glossary hits differ from the stored line. The row is
  // rewritten, as the stability read back from the JSON shows, but ver stays 1 and the meeting's
  // updated_at stays 7.
  Segment settled = line("a", StreamSide::them, 0, "s1", Stability::final);
  settled.spoken = true;
  settled.glossary_hits = {{"t", 0, 1}};
  add_line("m1", settled);
  EXPECT_EQ(row("SELECT seq || ':' || ver || ':' || json_extract(data, '$.stability') FROM segments "
                "WHERE segment_id = 'a'"),
            "0:1:final");
  EXPECT_EQ(row("SELECT updated_at FROM meetings"), "7");

  settled.target_text = "changed";
  add_line("m1", settled);
  EXPECT_EQ(row("SELECT seq || ':' || ver FROM segments WHERE segment_id = 'a'"), "0:2");
  // The new target text counts as content: ver goes to 2 and updated_at leaves 7 for the current
  // time in Unix milliseconds, which is above 10^12.
  EXPECT_GT(std::stoll(row("SELECT updated_at FROM meetings")), 1'000'000'000'000);

  Segment relabelled = settled;
  // A speaker's label belongs to the content too, so a change of name alone moves ver from 2 to 3.
  relabelled.speaker->label = "Anna";
  add_line("m1", relabelled);
  EXPECT_EQ(row("SELECT ver FROM segments WHERE segment_id = 'a'"), "3");
}

TEST_F(MeetingsTest, UpsertFailuresLeaveRowsAsTheyWere) {
  // No meeting row exists for this line. The database itself refuses the insert, hence the kind
  // sqlite and not not_found.
  auto orphan = upsert_segment(*store, "missing", line("a", StreamSide::me, 0));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().kind, StoreError::Kind::sqlite);
  EXPECT_EQ(row("SELECT count(*) FROM segments"), "0");

  add_meeting("m1", 1000);
  add_line("m1", line("a", StreamSide::me, 0));
  // An upsert over an existing line has to read the stored one first. When that is cut JSON, the
  // write fails with a serialization error and the damaged text is left as it was, not replaced.
  raw().exec("UPDATE segments SET data = '{\"id\":\"a\"'");
  auto broken = upsert_segment(*store, "m1", line("a", StreamSide::me, 5));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StoreError::Kind::serialization);
  EXPECT_EQ(row("SELECT data FROM segments"), "{\"id\":\"a\"");
  // The store is still usable after the rolled-back transaction.
  add_line("m1", line("b", StreamSide::me, 5));
  EXPECT_FALSE(store_refuses_writes(orphan.error()));
  EXPECT_FALSE(store_refuses_writes(broken.error()));

  // A full database refuses every write that needs room, for as long as it is full.
  Segment long_line = line("c", StreamSide::me, 9);
  long_line.target_text = std::string(6000, 'x');
  // SQLite does not lower this limit below the present size, so 1 means no further growth. The
  // setting belongs to one connection and must therefore be made on the store's own. The lock is a
  // temporary that ends with this statement, so the upsert that follows can take it.
  ASSERT_TRUE(store->lock()->exec("PRAGMA max_page_count = 1"));
  auto full = upsert_segment(*store, "m1", long_line);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(store_refuses_writes(full.error())) << full.error().message;
  EXPECT_EQ(row("SELECT count(*) FROM segments"), "2");
  // Lifting the limit is enough: the very line that was refused is accepted now, so the failed
  // write left nothing behind that blocks the store.
  ASSERT_TRUE(store->lock()->exec("PRAGMA max_page_count = 1073741823"));
  add_line("m1", long_line);
}

TEST_F(MeetingsTest, EndDeleteAndLoad) {
  add_meeting("m1", 1000);
  add_line("m1", line("b", StreamSide::them, 20));
  add_line("m1", line("a", StreamSide::me, 10));
  auto loaded = load_segments(*store, "m1");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "b");  // storage order, not time order
  EXPECT_TRUE(load_segments(*store, "nobody")->empty());

  // The arguments after the id are duration, number of speakers and end time. The end time also
  // becomes updated_at, and header_ver goes up.
  ASSERT_TRUE(end_meeting(*store, "m1", 5000, 2, 6000).has_value());
  EXPECT_EQ(row("SELECT status || ',' || duration_ms || ',' || speaker_count || ',' || ended_at || ',' || "
                "updated_at || ',' || header_ver FROM meetings"),
            "ended,5000,2,6000,6000,2");
  // Ending again with the same values still raises header_ver, from 2 to 3. Unlike a line's ver,
  // it does not depend on a change of content.
  ASSERT_TRUE(end_meeting(*store, "m1", 5000, 2, 6000).has_value());
  EXPECT_EQ(row("SELECT header_ver FROM meetings"), "3");

  auto unknown = end_meeting(*store, "x", 1, 1, 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(store_error_display(unknown.error()), "not found: meeting x");

  // The meeting's lines go with its row. A second delete finds no row and reports not_found
  // instead of passing silently.
  ASSERT_TRUE(delete_meeting(*store, "m1").has_value());
  EXPECT_EQ(row("SELECT count(*) FROM segments"), "0");
  auto again = delete_meeting(*store, "m1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(store_error_to_app_error(again.error()).code, "not_found");
}

TEST(MeetingRules, CountSpeakers) {
  using V = std::vector<Segment>;
  struct Case {
    V segments;
    std::uint32_t count;
  };
  // My own lines count as one speaker however many there are. Others count once per distinct
  // speaker id: s1, s2 and me give 3. Lines from the other side without an id add nobody, so the
  // last case gives 0.
  const Case cases[] = {
      {{}, 0},
      {{line("1", StreamSide::me, 0), line("2", StreamSide::me, 0), line("3", StreamSide::me, 0)}, 1},
      {{line("1", StreamSide::them, 0, "s1"), line("2", StreamSide::them, 0, "s2"),
        line("3", StreamSide::them, 0, "s1"), line("4", StreamSide::me, 0)},
       3},
      {{line("1", StreamSide::them, 0), line("2", StreamSide::them, 0)}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_speakers(c.segments), c.count);
}

TEST(MeetingRules, TitleLikePatternAndLanguages) {
  // The suffix is added only where the trimmed name does not already speak of a meeting, in
  // English in any case or in Chinese. The flag in the last call selects the longer suffix.
  EXPECT_EQ(meeting_title("  Zoom \u3000", false), "Zoom 会议");
  EXPECT_EQ(meeting_title(" Weekly MEETING ", false), "Weekly MEETING");
  EXPECT_EQ(meeting_title("腾讯会议", false), "腾讯会议");
  EXPECT_EQ(meeting_title(" Chrome ", true), "Chrome 网页会议");

  EXPECT_EQ(like_pattern(std::nullopt), std::nullopt);
  EXPECT_EQ(like_pattern(" \t\u3000"), std::nullopt);
  // Wildcards typed by the user must match literally, so %, _ and the backslash each get a
  // backslash in front. The outer % signs are the only real wildcards, and trimming comes before
  // them.
  EXPECT_EQ(like_pattern(" 50%_a\\b "), "%50\\%\\_a\\\\b%");

  EXPECT_EQ(write_language_pair({Language::zh, Language::en}), R"({"mine":"zh","theirs":"en"})");
  EXPECT_EQ(parse_language_pair(R"({"theirs":"ja","mine":"ko"})").value(), (LanguagePair{Language::ko, Language::ja}));
  // Refused in turn: an absent key, an unknown language code, a repeated key and cut JSON. The
  // order of the two keys does not matter, as the call above shows.
  for (const char* bad : {R"({"mine":"zh"})", R"({"mine":"zh","theirs":"xx"})", R"({"mine":"zh","mine":"en","theirs":"en"})", "{"}) {
    auto read = parse_language_pair(bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_EQ(read.error().kind, StoreError::Kind::serialization);
  }
}

// A meeting whose lines cannot be read must not keep the meetings after it
// live at every start.
TEST_F(MeetingsTest, RecoveryEndsEveryReadableLiveMeetingAndSkipsBrokenOnes) {
  add_meeting("broken", 100);
  add_meeting("with-lines", 1000);
  add_meeting("empty", 0);
  add_meeting("future", 3000);
  // The trigger refuses each later update of this one meeting, so ending it fails inside the
  // database while the others can still be ended.
  raw().exec("CREATE TRIGGER stuck BEFORE UPDATE ON meetings WHEN old.id = 'broken' "
             "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  Segment first = line("a", StreamSide::them, 1000, "s1");
  first.end_ms = 5000;
  add_line("with-lines", first);
  add_line("with-lines", line("b", StreamSide::me, 12000));
  // Taking the largest updated_at as now makes all live meetings old enough to be ended, except
  // "future", which is moved a minute past it and must be left alone.
  const std::int64_t now = std::stoll(row("SELECT max(updated_at) FROM meetings"));
  raw().exec("UPDATE meetings SET updated_at = " + std::to_string(now + 60'000) + " WHERE id = 'future'");

  auto report = recover_interrupted_meetings(*store, now);
  EXPECT_EQ(report.ended, 2u);
  EXPECT_EQ(report.failed, 1u);
  // The duration comes from the line that reaches furthest, 12000, not from the first line's 5000,
  // and the end is start plus duration: 1000 + 12000 = 13000. The speakers are s1 and me. A
  // meeting without lines ends at its own start with duration 0.
  EXPECT_EQ(row("SELECT group_concat(id || ':' || status || ':' || duration_ms || ':' || speaker_count || ':' || "
                "ifnull(ended_at, '-'), ' ') FROM (SELECT * FROM meetings ORDER BY id)"),
            "broken:live:0:0:- empty:ended:0:0:0 future:live:0:0:- with-lines:ended:12000:2:13000");
  // What the caller logs: the broken meeting and why.
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].meeting_id, "broken");
  EXPECT_EQ(report.failures[0].error.kind, StoreError::Kind::sqlite);
  EXPECT_FALSE(report.list_error);
}

TEST_F(MeetingsTest, ListMeetingsFiltersPagesAndDerivesState) {
  add_meeting("a", 100);
  add_meeting("b", 300);
  add_meeting("c", 300);
  add_meeting("d", 200, "acct");
  add_meeting("live", 400);
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(end_meeting(*store, id, 10, 1, 500).has_value());
  raw().exec("UPDATE meetings SET title = 'Budget 50% review' WHERE id = 'a'");
  // The title holds 500 without a percent sign, so that the search for "50%" below can tell a
  // literal match from a wildcard. The negative duration is read as 0.
  raw().exec("UPDATE meetings SET title = 'Plan 500 items', duration_ms = -5 WHERE id = 'b'");
  raw().exec("UPDATE meetings SET summary = '{\"title\":\"  Roadmap_X  \"}', summary_state = 'requested' WHERE id = 'c'");
  raw().exec("UPDATE meetings SET recap = '{\"bullets\":[\"  first point \",\"hidden later\"],\"actionItems\":[]}' "
             "WHERE id = 'd'");

  auto all = list_meetings(*store, {10, 0, std::nullopt});
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(all->total, 4u);
  std::vector<std::string> ids;
  for (const auto& m : all->items) ids.push_back(m.id);
  // Newest start first; b and c both start at 300 and are settled by id. The meeting that is still
  // live is neither listed nor counted.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_EQ(all->items[0].duration_ms, 0u);
  EXPECT_EQ(all->items[1].title, "Roadmap_X");
  // The stored state "requested" is shown as pending.
  EXPECT_EQ(all->items[1].summary_state, SummaryState::pending);
  EXPECT_EQ(all->items[2].headline, "first point");
  EXPECT_EQ(all->items[2].summary_state, SummaryState::pending);  // account, header not uploaded
  EXPECT_EQ(all->items[3].summary_state, SummaryState::none);
  EXPECT_EQ(all->items[3].languages, (LanguagePair{Language::zh, Language::en}));

  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> ids;
  };
  // "50%" must find a but not "Plan 500 items", and "_" only the title that has one. "hidden"
  // stands in the recap's second bullet, which is not searched. Blank text means no filter. "zoom"
  // still finds a and b after their titles were changed, so the search covers more than the title.
  const Case cases[] = {
      {"50%", {"a"}},        {"_", {"c"}},      {"roadmap", {"c"}},     {"FIRST", {"d"}},
      {"hidden", {}},        {"   ", {"b", "c", "d", "a"}},            {"zoom", {"b", "c", "d", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.value_or("<none>"));
    auto page = list_meetings(*store, {200, 0, c.search});
    ASSERT_TRUE(page.has_value()) << page.error().message;
    std::vector<std::string> found;
    for (const auto& m : page->items) found.push_back(m.id);
    EXPECT_EQ(found, c.ids);
    EXPECT_EQ(page->total, c.ids.size());
  }
  // A limit of 0 is raised to 1. An offset past the end is no error: the page is empty and the
  // total stays right.
  EXPECT_EQ(list_meetings(*store, {0, 0, std::nullopt})->items.size(), 1u);
  auto beyond = list_meetings(*store, {500, 9, std::nullopt});
  EXPECT_TRUE(beyond->items.empty());
  EXPECT_EQ(beyond->total, 4u);

}

// A meeting whose stored recap does not read (not JSON, or JSON that is no
// recap) is still listed, found and opened, without a headline; the recap is
// logged once. The other meetings keep theirs. A summary that is not JSON
// leaves the stored title shown.
TEST_F(MeetingsTest, AMeetingWhoseRecapDoesNotReadIsListedWithoutIt) {
  for (int i = 0; i < 4; ++i) {
    const std::string id = "m" + std::to_string(i);
    add_meeting(id, 100 * i);
    ASSERT_TRUE(end_meeting(*store, id, 10, 1, 1000).has_value());
    raw().exec("UPDATE meetings SET recap = '{\"bullets\":[\"point " + id + "\"],\"actionItems\":[]}' WHERE id = '" +
               id + "'");
  }
  // Two kinds of damage: m1 is cut off and no longer JSON, m2 is valid JSON without actionItems
  // and so not a recap. For m0 the recap is good but the summary is broken.
  raw().exec("UPDATE meetings SET recap = '{\"bullets\":[\"cut' WHERE id = 'm1'");
  raw().exec("UPDATE meetings SET recap = '{\"bullets\":[\"point m2\"]}' WHERE id = 'm2'");
  raw().exec("UPDATE meetings SET summary = '{\"title\":' WHERE id = 'm0'");
  LogCapture log("velm_store::meetings");
  auto headlines = [&](std::optional<std::string> search) {
    auto page = list_meetings(*store, {2, 0, std::move(search)});
    if (!page) return "error " + page.error().message;
    std::string out;
    for (const auto& m : page->items) out += m.id + "=" + m.headline.value_or("-") + " ";
    return out + "total=" + std::to_string(page->total);
  };
  // Pages of two, newest first: m2 is listed with no headline and still counted, so the total is
  // 4.
  EXPECT_EQ(headlines(std::nullopt), "m3=point m3 m2=- total=4");
  EXPECT_EQ(headlines("zoom"), "m3=point m3 m2=- total=4");
  EXPECT_EQ(headlines("point m0"), "m0=point m0 total=1");
  auto titled = list_meetings(*store, {4, 0, "会议"});
  ASSERT_TRUE(titled.has_value()) << titled.error().message;
  ASSERT_EQ(titled->items.size(), 4u);
  EXPECT_EQ(titled->items[3].title, "Zoom 会议");
  EXPECT_EQ(walk_pages<MeetingSummary>(
                [&](std::uint32_t offset) { return list_meetings(*store, {2, offset, std::nullopt}); }),
            "m3 m2 m1 m0 total=4");
  for (const char* id : {"m1", "m2"}) {
    auto detail = meeting_detail(*store, id);
    ASSERT_TRUE(detail.has_value()) << id << ": " << detail.error().message;
    EXPECT_FALSE(detail->recap) << id;
    EXPECT_FALSE(detail->summary.headline) << id;
  }
  const auto lines = log.lines();
  // Several lists and both details met the two recaps, yet each is logged once. m2 comes first
  // because the first page of two holds m3 and m2; m1 is met later.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("skipped an unreadable recap meeting=\"m2\" error=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("skipped an unreadable recap meeting=\"m1\" error=", 0), 0u) << lines[1];
}

// A meeting whose lines wait for the store (it is still live) is listed
// with the ended ones, marked not saved, and the recovery of interrupted
// meetings leaves it to the one who holds its lines.
TEST_F(MeetingsTest, AHeldMeetingIsListedNotSavedAndLeftLiveByTheRecovery) {
  add_meeting("ended", 100);
  add_meeting("held", 300);
  add_meeting("other-live", 200);
  ASSERT_TRUE(end_meeting(*store, "ended", 10, 1, 500).has_value());
  const std::vector<std::string> held{"held"};
  for (const std::optional<std::string>& search : {std::optional<std::string>(), std::optional<std::string>("zoom")}) {
    SCOPED_TRACE(search.value_or("<none>"));
    // The fourth field names the live meetings to list along with the ended ones. other-live is
    // not named there and so does not appear, with or without a search text.
    MeetingListQuery query{10, 0, search, held};
    auto page = list_meetings(*store, query);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->total, 2u);
    EXPECT_EQ(page->items[0].id, "held");
    EXPECT_FALSE(page->items[0].saved);
    EXPECT_EQ(page->items[1].id, "ended");
    EXPECT_TRUE(page->items[1].saved);
  }

  const std::int64_t now = std::stoll(row("SELECT max(updated_at) FROM meetings"));
  // The same ids passed to the recovery shield "held". other-live is ended, which makes the count
  // 1.
  auto report = recover_interrupted_meetings(*store, now, held);
  EXPECT_EQ(report.ended, 1u);
  EXPECT_EQ(row("SELECT group_concat(id || ':' || status, ' ') FROM (SELECT * FROM meetings ORDER BY id)"),
            "ended:ended held:live other-live:ended");
}

// A meeting whose stored language pair does not read is left out of the
// list and logged once; the others are still listed, and the total counts
// only what the pages hold, so paging on from what was shown meets each
// listed meeting once.
TEST_F(MeetingsTest, AMeetingWhoseLanguagesDoNotReadIsLeftOutOfPagesAndTotal) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "m" + std::to_string(i);
    add_meeting(id, 100 * i);
    ASSERT_TRUE(end_meeting(*store, id, 10, 1, 1000).has_value());
  }
  // m3 is cut JSON, m1 is well formed but has an unknown language code; both count as unreadable.
  // Here a single bad row must not fail the list, although the detail of such a meeting does fail.
  raw().exec("UPDATE meetings SET languages = '{\"mine\":\"zh\"' WHERE id = 'm3'");
  raw().exec("UPDATE meetings SET languages = '{\"mine\":\"xx\",\"theirs\":\"en\"}' WHERE id = 'm1'");
  LogCapture log("velm_store::meetings");
  for (const std::optional<std::string>& search : {std::optional<std::string>(), std::optional<std::string>("zoom")}) {
    SCOPED_TRACE(search.value_or("<none>"));
    EXPECT_EQ(walk_pages<MeetingSummary>(
                  [&](std::uint32_t offset) { return list_meetings(*store, {2, offset, search}); }),
              "m4 m2 m0 total=3");
  }
  const auto lines = log.lines();
  // Two full walks gave two log lines, one for each bad meeting and none repeated. m3 is the newer
  // one and is met first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("skipped an unreadable meeting meeting=\"m3\" error=\"serialization: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("skipped an unreadable meeting meeting=\"m1\" error=\"serialization: ", 0), 0u) << lines[1];
}

// A line that does not read (not JSON, or JSON that is no segment) is in
// neither the transcript's pages nor its total, so paging on from what was
// shown meets every other line once; the meeting's line count agrees.
TEST_F(MeetingsTest, UnreadableLinesAreLeftOutOfTranscriptPagesAndTotal) {
  add_meeting("m", 0);
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    // The start times follow the letters: a is 0, b is 10, up to e at 40, so transcript order is
    // alphabetical.
    add_line("m", line(id, StreamSide::them, static_cast<std::uint64_t>(10 * (id[0] - 'a'))));
  }
  // After 30 characters the text is no longer JSON. The other damaged line, d, stays valid JSON
  // but has a hit without its fields.
  raw().exec("UPDATE segments SET data = substr(data, 1, 30) WHERE segment_id = 'b'");
  raw().exec("UPDATE segments SET data = replace(data, '\"glossaryHits\":[]', '\"glossaryHits\":[{}]') "
             "WHERE segment_id = 'd'");
  for (const std::optional<std::string>& speaker : {std::optional<std::string>(), std::optional<std::string>("unknown")}) {
    SCOPED_TRACE(speaker.value_or("<none>"));
    // The first page shows a and c, so the next offset is 2 and must lead to e. This works only if
    // offsets count readable lines: with b counted, offset 2 would show c again. The lines have no
    // speaker, so the filter "unknown" gives the same walk.
    EXPECT_EQ(walk_pages<Segment>([&](std::uint32_t offset) {
                return list_meeting_segments(*store, {"m", 2, offset, {}, speaker});
              }),
              "a c e total=3");
  }
  EXPECT_EQ(meeting_detail(*store, "m")->segment_count, 3u);
}

// The counts agree with the pages from the first read on: a line that is
// JSON but no segment is left out of the meeting's line count and of the
// first page's total before any page has met it.
TEST_F(MeetingsTest, CountsLeaveOutUnreadableLinesBeforeAPageMeetsThem) {
  add_meeting("m", 0);
  add_meeting("n", 0);
  for (const char* id : {"a", "b", "c"}) {
    for (const char* meeting : {"m", "n"}) {
      add_line(meeting, line(id, StreamSide::them, static_cast<std::uint64_t>(10 * (id[0] - 'a'))));
    }
  }
  // A number where a boolean belongs: still JSON, but no segment. The statement names no meeting,
  // so line c is damaged in both.
  raw().exec("UPDATE segments SET data = replace(data, '\"spoken\":false', '\"spoken\":0') WHERE segment_id = 'c'");
  // The two meetings are opened in different ways, m first by its detail and n first by a page, so
  // that each path has to find the bad line by itself. The page for n holds just a, yet its total
  // already leaves out c.
  EXPECT_EQ(meeting_detail(*store, "m")->segment_count, 2u);
  auto first = list_meeting_segments(*store, {"n", 1, 0, {}, {}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->total, 2u);
  for (const char* meeting : {"m", "n"}) {
    SCOPED_TRACE(meeting);
    EXPECT_EQ(walk_pages<Segment>([&](std::uint32_t offset) {
                return list_meeting_segments(*store, {meeting, 1, offset, {}, {}});
              }),
              "a b total=2");
    EXPECT_EQ(meeting_detail(*store, meeting)->segment_count, 2u);
  }
}

TEST_F(MeetingsTest, ListMeetingSegmentsFiltersFinalLinesBySearchAndSpeaker) {
  add_meeting("m", 0);
  Segment polished = line("p", StreamSide::them, 30, "s1");
  polished.target_text = "raw words";
  polished.polished_target = "polished words";
  add_line("m", polished);
  add_line("m", line("late", StreamSide::me, 20));
  add_line("m", line("early", StreamSide::them, 10));
  add_line("m", line("partial", StreamSide::them, 5, "s1", Stability::partial));
  // An empty speaker id is treated like none, so this line is found under "unknown". It starts at
  // 20 like "late" and was stored after it, which decides their order.
  add_line("m", line("tie", StreamSide::them, 20, ""));

  auto ids = [&](SegmentQuery query) {
    // The helper fills in the meeting, which is why the queries below leave the first field empty.
    query.meeting_id = "m";
    auto page = list_meeting_segments(*store, query);
    EXPECT_TRUE(page.has_value());
    std::vector<std::string> out;
    for (const auto& s : page->items) out.push_back(s.id);
    out.push_back("total=" + std::to_string(page->total));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({"", 50, 0, {}, {}}), (V{"early", "late", "tie", "p", "total=4"}));
  // A limit of 0 gives one line, here the second in time order, and the total still covers all
  // four. The partial line is not among them.
  EXPECT_EQ(ids({"", 0, 1, {}, {}}), (V{"late", "total=4"}));
  EXPECT_EQ(ids({"", 50, 0, {}, "unknown"}), (V{"early", "tie", "total=2"}));
  EXPECT_EQ(ids({"", 50, 0, {}, "me"}), (V{"late", "total=1"}));
  // Where a polished target exists, the search looks at it in place of the raw one: "polished"
  // finds p, while "raw" finds nothing although target_text holds the word.
  EXPECT_EQ(ids({"", 50, 0, "polished", {}}), (V{"p", "total=1"}));
  EXPECT_EQ(ids({"", 50, 0, "raw", {}}), (V{"total=0"}));
  EXPECT_EQ(ids({"", 50, 0, "source tie", "unknown"}), (V{"tie", "total=1"}));
}

// A line whose stored text no longer reads (not JSON, or not a segment any
// more) leaves the rest of its meeting readable: each read skips it and logs
// it once, and recovery ends the meeting from the other lines.
TEST_F(MeetingsTest, UnreadableLinesAreSkippedAndLoggedOnce) {
  add_meeting("m", 100);
  Segment first = line("a", StreamSide::them, 10, "s1");
  first.end_ms = 400;
  first.glossary_hits = {{"term", 0, 2}};
  add_line("m", first);
  add_line("m", line("b", StreamSide::them, 20));
  add_line("m", line("c", StreamSide::me, 30));
  add_line("m", line("d", StreamSide::me, 900));
  // Three kinds of damage, at seq 1, 2 and 3: b is no longer JSON, c has a stability value that
  // does not exist, and d has a hit without its fields. Only a, at seq 0, stays readable.
  raw().exec("UPDATE segments SET data = substr(data, 1, 30) WHERE segment_id = 'b'");
  raw().exec("UPDATE segments SET data = replace(data, '\"final\"', '\"settled\"') WHERE segment_id = 'c'");
  raw().exec("UPDATE segments SET data = replace(data, '\"glossaryHits\":[]', '\"glossaryHits\":[{}]') "
             "WHERE segment_id = 'd'");

  auto ids = [](const std::vector<Segment>& segments) {
    std::string out;
    for (const auto& s : segments) out += s.id;
    return out;
  };
  // Returns the seq numbers of the logged lines, one digit each; one character is enough because
  // the meeting has only four lines.
  auto skipped = [](const LogCapture& log) {
    std::string out;
    for (const auto& l : log.lines()) {
      EXPECT_EQ(l.rfind("skipped an unreadable segment meeting=\"m\" seq=", 0), 0u) << l;
      out += l.substr(std::string_view("skipped an unreadable segment meeting=\"m\" seq=").size(), 1);
    }
    return out;
  };
  {
    LogCapture log("velm_store::segments");
    auto loaded = load_segments(*store, "m");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(ids(*loaded), "a");
    EXPECT_EQ(skipped(log), "123");
  }
  {
    LogCapture log("velm_store::segments");
    auto page = list_meeting_segments(*store, {"m", 50, 0, {}, {}});
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(ids(page->items), "a");
    EXPECT_EQ(page->total, 1u);
    // load_segments has already logged all three, and the store remembers them, so the page adds
    // nothing.
    EXPECT_EQ(skipped(log), "");  // a line is logged when first met
    auto searched = list_meeting_segments(*store, {"m", 50, 0, "target", "s1"});
    ASSERT_TRUE(searched.has_value()) << searched.error().message;
    EXPECT_EQ(ids(searched->items), "a");
  }
  {
    LogCapture log("velm_store::segments");
    auto detail = meeting_detail(*store, "m");
    ASSERT_TRUE(detail.has_value()) << detail.error().message;
    EXPECT_EQ(detail->segment_count, 1u);  // a: d is known not to read
    // The detail reads glossary hits separately, and what it cannot read there is logged again.
    // The hits of c are intact, so only seq 1 and 3 appear.
    EXPECT_EQ(skipped(log), "13");        // no JSON, and a hit without its fields
  }
  auto report = recover_interrupted_meetings(*store, std::stoll(row("SELECT updated_at FROM meetings")));
  EXPECT_EQ(report.ended, 1u);
  // Only the readable line a counts: it ends at 400, and 100 + 400 gives the end time 500. The
  // damaged line d starts at 900 and would have made the meeting longer.
  EXPECT_EQ(row("SELECT status || ':' || duration_ms || ':' || ended_at FROM meetings"), "ended:400:500");
}

}  // namespace
}  // namespace velm::store
