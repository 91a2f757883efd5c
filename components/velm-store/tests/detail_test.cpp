/*
 * Checks how meeting_detail and meeting_header put a meeting together from its row, its lines and
 * the glossary. The tests store rows through the fixture, write recap and summary JSON straight
 * into the meetings table with raw(), and compare the result. The detail resolves the summary's
 * references against speakers, lines and recap items; the header takes only what the meeting's row
 * yields. A summary or language pair that does not parse turns the whole detail into an error.
 */
#include "test_support.h"

#include <velm/velm-store/detail.h>
#include <velm/velm-store/glossary.h>

#include <gtest/gtest.h>

namespace velm::store {
namespace {

using fixture::line;
using fixture::StoreTest;

class DetailTest : public StoreTest {
 protected:
  // Testing target after std::move(target) still works: a moved-from optional stays engaged, and a
  // braced list is evaluated from left to right.
  std::string term(std::string source, std::optional<std::string> target) {
    auto stored = upsert_glossary_term(*store, {std::nullopt, std::move(source), std::move(target),
                                                target ? GlossaryMode::translate : GlossaryMode::keep_original,
                                                GlossaryScope::team, Language::en, Language::zh});
    EXPECT_TRUE(stored.has_value());
    return stored->id;
  }
};

TEST_F(DetailTest, EmptyLiveMeetingHasADetail) {
  // The negative start is reported as 0, not wrapped to a huge unsigned number.
  add_meeting("m", -5);
  auto detail = meeting_detail(*store, "m");
  ASSERT_TRUE(detail.has_value()) << detail.error().message;
  EXPECT_EQ(detail->summary.title, "Zoom 会议");
  EXPECT_EQ(detail->summary.started_at_unix_ms, 0u);
  EXPECT_EQ(detail->segment_count, 0u);
  EXPECT_TRUE(detail->speakers.empty());
  EXPECT_TRUE(detail->glossary_hits.empty());
  EXPECT_FALSE(detail->recap.has_value());
  EXPECT_FALSE(detail->ai_summary.has_value());
  EXPECT_EQ(store_error_display(meeting_detail(*store, "x").error()), "not found: meeting x");
}

TEST_F(DetailTest, AssemblesHeaderRecapSpeakersHitsAndSummary) {
  add_meeting("m", 1000, "acct");
  const std::string alpha = term("alpha", "阿尔法");
  const std::string beta = term("beta", std::nullopt);
  const std::string gamma = term("gamma", "伽马");
  Segment partial = line("p", StreamSide::them, 100, "s1", Stability::partial);
  // Alpha counts once per occurrence, in a partial line too: three here and one in the final line
  // make 4. The id without a glossary row yields no entry.
  partial.glossary_hits = {{alpha, 0, 1}, {alpha, 0, 1}, {alpha, 2, 3}, {"deleted", 0, 1}};
  Segment final_line = line("f", StreamSide::them, 200, "s1");
  final_line.speaker->label = "Ann";
  final_line.glossary_hits = {{alpha, 0, 1}, {beta, 0, 1}, {gamma, 0, 1}};
  add_line("m", partial);
  add_line("m", final_line);
  add_line("m", line("me", StreamSide::me, 300));
  // The first bullet is only white space, so there is no headline; the second bullet does not step
  // in. The task text "t" equals the text of the recap's item, which links the two: recap index 0,
  // with done taken from there.
  raw().exec(R"(UPDATE meetings SET recap = '{"bullets":["  \u3000 ","second"],"actionItems":[{"text":"t","done":true}]}',)"
             R"( summary = '{"title":"   ","action_items":[{"task":"t","owner":"s1","lines":["L1"]}]}')");

  auto detail = meeting_detail(*store, "m");
  ASSERT_TRUE(detail.has_value()) << detail.error().message;
  EXPECT_EQ(detail->summary.title, "Zoom 会议");  // a blank summary title keeps the stored one
  EXPECT_EQ(detail->summary.headline, std::nullopt);
  EXPECT_EQ(detail->summary.summary_state, SummaryState::pending);
  // The partial line is not counted: only f and me are.
  EXPECT_EQ(detail->segment_count, 2u);
  ASSERT_EQ(detail->speakers.size(), 2u);
  EXPECT_EQ(detail->speakers[0], (MeetingSpeaker{"s1", "Ann", false}));
  ASSERT_EQ(detail->glossary_hits.size(), 3u);
  EXPECT_EQ(detail->glossary_hits[0], (GlossaryHitCount{alpha, "alpha", "阿尔法", 4}));
  // Equal counts keep the glossary's order (source, case-insensitive).
  EXPECT_EQ(detail->glossary_hits[1], (GlossaryHitCount{beta, "beta", "beta", 1}));
  EXPECT_EQ(detail->glossary_hits[2].term_id, gamma);
  ASSERT_TRUE(detail->ai_summary.has_value());
  ASSERT_EQ(detail->ai_summary->action_items.size(), 1u);
  const auto& item = detail->ai_summary->action_items[0];
  // The owner id s1 is replaced by the label that line f carries, and L1 leads to that same line,
  // which starts at 200.
  EXPECT_EQ(item.owner->name, "Ann");
  EXPECT_EQ(item.line, (SummaryLineRef{1, 200}));
  EXPECT_EQ(item.recap_index, 0u);
  EXPECT_TRUE(item.done);

  raw().exec(R"(UPDATE meetings SET recap = '{"bullets":[" lead "],"actionItems":[]}', summary = '{"title":" T "}')");
  auto renamed = meeting_detail(*store, "m");
  EXPECT_EQ(renamed->summary.title, "T");
  EXPECT_EQ(renamed->summary.headline, "lead");

  // The header alone: the same summary and recap, no figure read from the lines.
  auto header = meeting_header(*store, "m");
  ASSERT_TRUE(header.has_value()) << header.error().message;
  EXPECT_EQ(header->summary.title, "T");
  EXPECT_EQ(header->summary.headline, "lead");
  EXPECT_EQ(header->summary.summary_state, renamed->summary.summary_state);
  EXPECT_EQ(header->summary.languages, renamed->summary.languages);
  EXPECT_EQ(header->summary.duration_ms, renamed->summary.duration_ms);
  EXPECT_EQ(header->recap, renamed->recap);
  EXPECT_EQ(header->segment_count, 0u);
  EXPECT_TRUE(header->speakers.empty());
  EXPECT_TRUE(header->glossary_hits.empty());
  // A summary is stored, and its title is used above, but the header leaves ai_summary empty.
  EXPECT_FALSE(header->ai_summary.has_value());
  EXPECT_EQ(store_error_display(meeting_header(*store, "x").error()), "not found: meeting x");
}

TEST_F(DetailTest, UnreadableMeetingTextsFailTheWholeDetail) {
  add_meeting("m", 0);
  add_line("m", line("a", StreamSide::me, 0));
  struct Case {
    const char* sql;
    StoreError::Kind kind;
  };
  const Case cases[] = {
      {"UPDATE meetings SET languages = '{\"mine\":\"zz\",\"theirs\":\"en\"}'", StoreError::Kind::serialization},
      {"UPDATE meetings SET summary = '{\"title\":'", StoreError::Kind::serialization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto db = raw();
    db.exec(c.sql);
    auto detail = meeting_detail(*store, "m");
    ASSERT_FALSE(detail.has_value());
    EXPECT_EQ(detail.error().kind, c.kind);
    // Puts the row back so that the next case fails by its own fault alone.
    db.exec("UPDATE meetings SET recap = NULL, summary = NULL, languages = '{\"mine\":\"zh\",\"theirs\":\"en\"}'");
  }
}

}  // namespace
}  // namespace velm::store
