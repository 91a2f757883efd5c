/*
 * Checks how a meeting recap is read from JSON, written back, listed as open action items and
 * ticked off. The first test calls the JSON functions alone; the fixture tests store recaps in a
 * database, call the store, and compare its answer or the stored text. Seeded recaps go in by
 * plain SQL rather than through the recap writer, so they may hold unknown keys, omit optional
 * ones or be unreadable. The last test hooks into SQLite's tracing to slip a foreign write in
 * between the store's own read and write.
 */
#include "test_support.h"

#include <velm/velm-store/recap.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velm::store {
namespace {

using fixture::RawDb;
using fixture::StoreTest;

TEST(RecapJson, ReadingAndWriting) {
  auto empty = parse_recap(R"({"bullets":[],"actionItems":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(write_recap(*empty), R"({"bullets":[],"actionItems":[]})");

  // Unknown keys (`extra`, `x`) are dropped on reading, and the absent `owner` and `due` come back
  // as explicit nulls, so writing gives one fixed layout whatever the input looked like.
  auto bare = parse_recap(R"({"extra":[1],"bullets":["b"],"actionItems":[{"text":"t","done":false,"x":1}]})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(write_recap(*bare), R"({"bullets":["b"],"actionItems":[{"owner":null,"text":"t","due":null,"done":false}]})");
  // The array form goes by position: bullets then action items, and within an item owner, text,
  // due, done. "soon" stands third, so it must land in `due`.
  EXPECT_EQ(parse_recap(R"([["b"],[[null,"t","soon",true]]])")->action_items[0].due, "soon");

  struct Case {
    const char* text;
    const char* error;
  };
  // The errors are fragments looked up with find, so a message may say more. `owner` is absent
  // from three of these items without being reported, while `text`, `done` and `bullets` are
  // required and null does not count as an empty list.
  const Case cases[] = {
      {R"({"actionItems":[]})", "missing field `bullets`"},
      {R"({"bullets":[],"actionItems":[{"text":"t"}]})", "missing field `done`"},
      {R"({"bullets":[],"actionItems":[{"done":true}]})", "missing field `text`"},
      {R"({"bullets":[],"bullets":[],"actionItems":[]})", "duplicate field `bullets`"},
      {R"([[]])", "invalid length 1, expected struct MeetingRecap with 2 elements"},
      {R"("x")", "expected struct MeetingRecap"},
      {R"({"bullets":null,"actionItems":[]})", "invalid type"},
      {R"({"bullets":[],"actionItems":[{"text":"t","done":1}]})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = parse_recap(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
  }
}

class RecapTest : public StoreTest {
 protected:
  // Adds the meeting, ends it one time unit after its start, then writes the recap text unchecked.
  // A failed ASSERT in here leaves only this helper, and the calling test carries on.
  void ended_with_recap(const std::string& id, std::int64_t started_at, const std::string& recap) {
    add_meeting(id, started_at);
    ASSERT_TRUE(end_meeting(*store, id, 1, 1, started_at + 1).has_value());
    auto statement = store->lock()->prepare("UPDATE meetings SET recap = ?2 WHERE id = ?1");
    statement->bind_all(id, recap);
    ASSERT_TRUE(statement->run().has_value());
  }
  // Builds a recap from text and done pairs: {{"a", true}, {"b", false}} gives two items, with
  // `owner` and `due` left out. The texts are pasted in unescaped, and some callers paste the
  // result into a quoted SQL literal, so they must hold no quotes or backslashes.
  static std::string items(std::initializer_list<std::pair<const char*, bool>> list) {
    std::string out = R"({"bullets":["b"],"actionItems":[)";
    bool first = true;
    for (const auto& [text, done] : list) {
      if (!first) out += ',';
      first = false;
      out += std::string(R"({"text":")") + text + R"(","done":)" + (done ? "true" : "false") + "}";
    }
    return out + "]}";
  }
};

TEST_F(RecapTest, OpenActionItemsNewestFirstWithLimits) {
  ended_with_recap("old", 100, items({{"o1", false}}));
  ended_with_recap("new", 200, items({{"done", true}, {"n1", false}, {"n2", false}}));
  // This meeting is never ended, so its open item must stay out of the list although it is the
  // newest.
  add_meeting("live", 300);
  raw().exec("UPDATE meetings SET recap = '" + items({{"live item", false}}) + "' WHERE id = 'live'");
  raw().exec("UPDATE meetings SET summary = '{\"title\":\" AI title \"}' WHERE id = 'new'");

  auto all = open_action_items(*store, 1000);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].meeting_title, "AI title");
  // The index is the item's place in its own recap, not among the open ones: "done" holds 0, so n1
  // is 1 and n2 is 2. Ticking needs that number.
  EXPECT_EQ((*all)[0].index, 1u);
  EXPECT_EQ((*all)[1].index, 2u);
  EXPECT_EQ((*all)[2].meeting_id, "old");
  // A limit of 0 still yields one item.
  EXPECT_EQ(open_action_items(*store, 0)->size(), 1u);

}

// A meeting whose recap does not read gives no items; those of the others
// are still listed, and the recap is logged once.
TEST_F(RecapTest, AnUnreadableRecapIsLeftOutOfOpenItems) {
  ended_with_recap("old", 100, items({{"o1", false}}));
  ended_with_recap("mid", 150, items({{"m1", false}}));
  ended_with_recap("new", 200, items({{"n1", false}}));
  raw().exec("UPDATE meetings SET recap = '{\"bullets\":[]}' WHERE id = 'mid'");
  fixture::LogCapture log("velm_store::meetings");
  // The second round must list the same items without adding a second log line.
  for (int i = 0; i < 2; ++i) {
    auto all = open_action_items(*store, 10);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    std::string texts;
    for (const auto& item : *all) texts += item.item.text + " ";
    EXPECT_EQ(texts, "n1 o1 ");
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("skipped an unreadable recap meeting=\"mid\" error=", 0), 0u) << lines[0];
}

TEST_F(RecapTest, TickingValidatesAndRewritesTheRecap) {
  ended_with_recap("m", 100, R"({"bullets":["b"],"actionItems":[{"text":"a","done":true,"extra":1},{"text":"b","done":false}]})");
  ASSERT_TRUE(set_action_item_done(*store, "m", 0, true).has_value());
  ASSERT_TRUE(set_action_item_done(*store, "m", 1, true).has_value());
  // Item 0 was done already, yet ticking it succeeds. The query has no WHERE, so it must run while
  // "m" is the only meeting. `updated_at` below is still the end time, 100 + 1, after both ticks.
  EXPECT_EQ(raw().scalar("SELECT recap FROM meetings"),
            R"({"bullets":["b"],"actionItems":[{"owner":null,"text":"a","due":null,"done":true},)"
            R"({"owner":null,"text":"b","due":null,"done":true}]})");
  EXPECT_EQ(raw().scalar("SELECT header_ver || ',' || updated_at FROM meetings"), "2,101");

  auto out_of_range = set_action_item_done(*store, "m", 2, true);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(store_error_display(out_of_range.error()), "invalid input: action item 2 out of range");
  add_meeting("no-recap", 5);
  auto missing = set_action_item_done(*store, "no-recap", 0, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(store_error_display(missing.error()), "not found: recap of meeting no-recap");
  EXPECT_EQ(set_action_item_done(*store, "nobody", 0, true).error().kind, StoreError::Kind::not_found);
}

struct Interloper {
  std::filesystem::path path;
  std::string recap;
  bool fired = false;
};

// SQLite calls this as a statement starts to run. When the store's recap UPDATE comes up, a
// separate connection stores another recap first. `fired` is set beforehand so that a repeated
// attempt by the store goes through undisturbed.
int write_between(unsigned, void* context, void* stmt, void*) {
  auto* interloper = static_cast<Interloper*>(context);
  std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!interloper->fired && sql.starts_with("UPDATE meetings SET recap")) {
    interloper->fired = true;
    RawDb(interloper->path).exec("UPDATE meetings SET recap = '" + interloper->recap + "'");
  }
  return 0;
}

// A summary stored between the tick's read and its write must not be
// overwritten with the ticked copy of the old recap.
TEST_F(RecapTest, TickDoesNotOverwriteARecapStoredMeanwhile) {
  ended_with_recap("m", 100, items({{"old task", false}}));
  Interloper interloper{db_path(), items({{"new task", false}, {"second", false}}), false};
  sqlite3* handle = store->lock()->handle();
  sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, write_between, &interloper);
  auto ticked = set_action_item_done(*store, "m", 0, true);
  // The hook points at a local variable, so it is removed before an ASSERT can leave the test.
  sqlite3_trace_v2(handle, 0, nullptr, nullptr);
  ASSERT_TRUE(interloper.fired);
  ASSERT_TRUE(ticked.has_value()) << ticked.error().message;
  auto stored = parse_recap(raw().scalar("SELECT recap FROM meetings"));
  ASSERT_TRUE(stored.has_value());
  // The old recap had one item, so two prove that the newer one survived. The tick goes by index
  // and therefore lands on "new task".
  ASSERT_EQ(stored->action_items.size(), 2u);
  EXPECT_EQ(stored->action_items[0].text, "new task");
  EXPECT_TRUE(stored->action_items[0].done);
}

}  // namespace
}  // namespace velm::store
