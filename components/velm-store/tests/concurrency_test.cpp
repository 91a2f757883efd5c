/*
 * Checks the store under several threads on one connection, and the wipe done by
 * delete_local_data. The writers use ids of their own but share one meeting, so they compete for
 * the next seq while a reader runs both read calls. The rows are then inspected with plain SQL
 * through raw(), past the store's own functions.
 */
#include "test_support.h"

#include <velm/velm-store/meetings.h>

#include <gtest/gtest.h>

#include <thread>

namespace velm::store {
namespace {

using fixture::line;
using fixture::StoreTest;

// The connection runs without SQLite's own mutex; the store's lock must
// serialise recorder, commands and sync: every line gets its own seq.
TEST_F(StoreTest, ConcurrentWritersAndReadersShareTheOneConnection) {
  add_meeting("m", 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Segment s = line(std::to_string(t) + "-" + std::to_string(i), StreamSide::them, static_cast<std::uint64_t>(i));
        EXPECT_TRUE(upsert_segment(*store, "m", s).has_value());
        s.target_text = "rewritten";
        EXPECT_TRUE(upsert_segment(*store, "m", s).has_value());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(load_segments(*store, "m").has_value());
      EXPECT_TRUE(list_meeting_segments(*store, {"m", 10, 0, "rewritten", std::nullopt}).has_value());
    }
  });
  for (auto& thread : threads) thread.join();
  // Four writers times 40 ids give 160 rows, hence seq 0 to 159 without a gap or a repeat. Each id
  // is stored once and then again with a new target text, so each row ends at ver 2.
  EXPECT_EQ(raw().scalar("SELECT count(DISTINCT seq) || ',' || min(seq) || ',' || max(seq) || ',' || min(ver) || ',' "
                         "|| max(ver) FROM segments"),
            "160,0,159,2,2");
}

TEST_F(StoreTest, SignOutWipeRemovesMeetingsLinesAndGlossary) {
  add_meeting("m", 0);
  add_line("m", line("a", StreamSide::me, 0));
  raw().exec("INSERT INTO glossary(id, source, mode, scope, source_lang, target_lang, created_at) "
             "VALUES ('g', 's', 'keepOriginal', 'team', 'en', 'zh', 1)");
  raw().exec("INSERT INTO settings VALUES ('settings', '{}')");
  ASSERT_TRUE(delete_local_data(*store).has_value());
  // Four counts joined into one string: meetings, lines and terms are gone, the settings row
  // stays.
  EXPECT_EQ(raw().scalar("SELECT (SELECT count(*) FROM meetings) || (SELECT count(*) FROM segments) || "
                         "(SELECT count(*) FROM glossary) || (SELECT count(*) FROM settings)"),
            "0001");
}

}  // namespace
}  // namespace velm::store
