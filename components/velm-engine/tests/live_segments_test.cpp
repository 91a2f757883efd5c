/*
 * Exercises the LiveSegments table, which turns text updates for provider items into numbered
 * segments and keeps their closed versions. The fixture gives the table a virtual clock that moves
 * by explicit advances, so start times, end times and throttling can be checked to the
 * millisecond. Most tests feed text through the two helpers, close some items, then look the
 * records up by id or by side and item key. An update returns a segment when it should be shown
 * and nothing when it is held back, so tests advance the clock before updates whose result they
 * need.
 */
#include "live_segments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace velm::engine {
namespace {

using namespace std::chrono_literals;

// The source is a fixed "x" because these tests expect glossary hits from the target text, not
// from the source.
store::GlossaryTerm term(std::string id, std::string target) {
  store::GlossaryTerm t;
  t.id = std::move(id);
  t.source = "x";
  t.target = std::move(target);
  return t;
}

class LiveSegmentsTest : public ::testing::Test {
 protected:
  // Declared before the table, whose initialiser copies this pointer: members are initialised in
  // declaration order.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  LiveSegments table{clock, {}};

  // The hint and the detected language trade places here compared with update_source_text, so that
  // tests can pass a language without a hint. The target language is fixed to zh, which makes a
  // detected zh mean "already in the target language".
  std::optional<store::Segment> source(StreamSide side, std::string_view key, std::string_view text,
                                       std::optional<Language> detected = std::nullopt,
                                       std::optional<std::string> hint = std::nullopt) {
    return table.update_source_text(side, key, text, hint, detected, Language::zh);
  }
  std::optional<store::Segment> target(StreamSide side, std::string_view key, std::string_view text,
                                       std::optional<std::string> hint = std::nullopt) {
    return table.update_target_text(side, key, text, hint, Language::zh);
  }
};

TEST_F(LiveSegmentsTest, IdsCountAcrossBothSidesAndTimesCountFromTheOrigin) {
  // Half a millisecond is included to pin the rounding: 1.5 ms gives a start of 1, and 2001.5 ms
  // later gives 2001, so times are cut down to whole milliseconds.
  clock->advance(1500us);
  auto first = target(StreamSide::me, "1:a", "hello");
  // Sent at the same instant as the first update, so it is held back, yet its text must still
  // reach the record.
  auto again = target(StreamSide::me, "1:a", "hello there");
  clock->advance(2s);
  auto second = source(StreamSide::them, "1:a", "hi");  // same key, other side: a new item
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "me-1");
  EXPECT_EQ(first->stream, StreamSide::me);
  EXPECT_EQ(first->start_ms, 1u);
  EXPECT_EQ(first->stability, Stability::partial);
  EXPECT_EQ(first->target_lang, Language::zh);
  // One counter serves both sides: the first "them" segment is number 2 because "me" already took
  // 1.
  EXPECT_EQ(second->id, "them-2");
  EXPECT_EQ(second->start_ms, 2001u);
  EXPECT_FALSE(again);  // throttled, but the same record
  EXPECT_EQ(table.segment_id_for_item(StreamSide::me, "1:a"), "me-1");
  EXPECT_EQ(table.segment_id_for_item(StreamSide::them, "1:a"), "them-2");
  EXPECT_FALSE(table.segment_id_for_item(StreamSide::them, "2:a"));
  ASSERT_NE(table.find_segment("me-1"), nullptr);
  EXPECT_EQ(table.find_segment("me-1")->target_text, "hello there");
  // Ids that name no record, or a number under the other side's name.
  for (const char* id : {"them-1", "me-2", "me-", "me-x", "me-1x", "", "9"}) EXPECT_EQ(table.find_segment(id), nullptr) << id;
}

TEST_F(LiveSegmentsTest, EmissionIsThrottledPerSegmentWithoutLosingText) {
  auto first = target(StreamSide::them, "1:a", "a");
  auto other = target(StreamSide::them, "1:b", "b");  // another segment is not held back
  // The first emission is at 0 ms. The update at 20 ms is held, the one at 60 ms goes out with the
  // newest text, and the one at 70 ms is held again, just 10 ms after the last emission.
  clock->advance(20ms);
  auto second = target(StreamSide::them, "1:a", "ab");
  clock->advance(40ms);
  auto third = target(StreamSide::them, "1:a", "abc");
  clock->advance(10ms);
  auto fourth = source(StreamSide::them, "1:a", "x");
  ASSERT_TRUE(first && other);
  EXPECT_FALSE(second);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->target_text, "abc");
  EXPECT_FALSE(fourth);  // source and target updates share the throttle
  EXPECT_EQ(table.find_segment("them-1")->source_text, "x");
}

TEST_F(LiveSegmentsTest, SpeechInTheTargetLanguageNeedsNoTranslation) {
  target(StreamSide::them, "1:a", "早上好");
  EXPECT_TRUE(table.audio_wanted(StreamSide::them, std::string("1:a")));  // language not yet known
  source(StreamSide::them, "1:a", "早上好", Language::zh);
  // The translation that arrived before the language was known is removed once the speech turns
  // out to be in the target language.
  EXPECT_EQ(table.find_segment("them-1")->target_text, "");
  // Moves well past the throttle, so that the empty result below comes from the language and not
  // from the timing.
  clock->advance(100ms);
  EXPECT_FALSE(target(StreamSide::them, "1:a", "good morning"));
  EXPECT_EQ(table.find_segment("them-1")->target_text, "");
  EXPECT_FALSE(table.audio_wanted(StreamSide::them, std::string("1:a")));
  // Without an item, or with an item the table has never seen, there is no known language to rule
  // the audio out, so the answer is yes.
  EXPECT_TRUE(table.audio_wanted(StreamSide::them, std::nullopt));
  EXPECT_TRUE(table.audio_wanted(StreamSide::them, std::string("1:unknown")));
  // A later source update without a language keeps the detected one.
  source(StreamSide::them, "1:a", "早上好啊");
  EXPECT_EQ(table.find_segment("them-1")->source_lang, Language::zh);
  // Another language translates as usual.
  source(StreamSide::them, "1:b", "hello", Language::en);
  clock->advance(100ms);
  EXPECT_EQ(target(StreamSide::them, "1:b", "你好")->target_text, "你好");
  EXPECT_TRUE(table.audio_wanted(StreamSide::them, std::string("1:b")));
}

TEST_F(LiveSegmentsTest, SpeakerHintsLabelOnlyNamesAndOnlyOnTheirSide) {
  struct Case {
    const char* hint;
    std::optional<std::string> label;
  };
  // The id is the hint in every case; the label is set when the hint looks like a name. Length
  // counts characters, not bytes: "李四" is six bytes but two characters and gets no label, while
  // the four characters of "王小明先" do. "1234" is as long but all digits, so it gets none.
  const Case cases[] = {
      {"12", std::nullopt}, {"S2", std::nullopt},  {"spk", std::nullopt}, {"1234", std::nullopt},
      {"Anna", "Anna"},     {"Speaker 2", "Speaker 2"}, {"Jörg", "Jörg"},     {"李四", std::nullopt},
      {"王小明先", "王小明先"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh key for each case makes each update the first of its segment, which the throttle
    // does not hold back.
    const std::string key = "1:" + std::to_string(n++);
    auto them = source(StreamSide::them, key, "text", std::nullopt, c.hint);
    ASSERT_TRUE(them && them->speaker) << c.hint;
    EXPECT_EQ(them->speaker->id, c.hint);
    EXPECT_EQ(them->speaker->label, c.label) << c.hint;
    auto me = target(StreamSide::me, key, "text", std::string(c.hint));
    ASSERT_TRUE(me);
    EXPECT_FALSE(me->speaker) << c.hint;
  }
  // An empty hint keeps the speaker; a new hint replaces it.
  clock->advance(100ms);
  // Key "1:4" belongs to the fifth case, "Anna", since keys count from 0.
  EXPECT_EQ(target(StreamSide::them, "1:4", "t", std::string())->speaker->id, "Anna");
  clock->advance(100ms);
  auto changed = target(StreamSide::them, "1:4", "t", std::string("7"));
  // The whole speaker is replaced: the label "Anna" does not survive next to the new id.
  EXPECT_EQ(changed->speaker, (store::Speaker{"7", std::nullopt}));
}

TEST_F(LiveSegmentsTest, PendingSpeakerBecomesTheNewSegmentsSpeaker) {
  table.set_pending_speaker(StreamSide::them, "1:a", "v2");
  table.set_pending_speaker(StreamSide::them, "1:b", "v1");
  // Overwrites the entry for the same side and item, so two entries remain, not three.
  table.set_pending_speaker(StreamSide::them, "1:a", "v3");  // decided again
  EXPECT_EQ(table.pending_speaker_count(), 2u);
  auto segment = source(StreamSide::them, "1:a", "hi");
  EXPECT_EQ(segment->speaker, (store::Speaker{"v3", std::nullopt}));
  // Creating the segment consumes its pending entry; the one for "1:b" still waits.
  EXPECT_EQ(table.pending_speaker_count(), 1u);
  EXPECT_FALSE(source(StreamSide::me, "1:b", "hi")->speaker);  // pending entries are per side
  table.clear_pending_speakers();
  EXPECT_EQ(table.pending_speaker_count(), 0u);
  EXPECT_FALSE(source(StreamSide::them, "1:b", "hi")->speaker);
}

TEST_F(LiveSegmentsTest, CloseFinalisesWithHitsAndRecordsEachVersionOnce) {
  auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
  table.set_recorder(std::move(tx));
  // Matching ignores case: "World" is found in "hello world" at 6 to 11, where the end is
  // exclusive.
  table.set_terms({term("t1", "World")});
  clock->advance(10ms);
  target(StreamSide::them, "1:a", "hello world");
  clock->advance(1s);
  auto closed = table.close_segment(StreamSide::them, "1:a", Language::zh);
  EXPECT_EQ(closed.stability, Stability::final);
  EXPECT_EQ(closed.start_ms, 10u);
  EXPECT_EQ(closed.end_ms, 1010u);
  EXPECT_EQ(closed.glossary_hits, (std::vector<GlossaryHit>{{"t1", 6, 11}}));
  // Closing is never throttled, and an update right after it is.
  clock->advance(1ms);
  // The text is held back from showing but stored, which is why the second close below carries the
  // exclamation mark.
  EXPECT_FALSE(target(StreamSide::them, "1:a", "hello world!"));

  // An item closed before any text: empty, starting at its close.
  auto empty = table.close_segment(StreamSide::me, "1:b", Language::en);
  EXPECT_EQ(empty.id, "me-2");
  EXPECT_EQ(empty.start_ms, 1011u);
  EXPECT_EQ(empty.end_ms, 1011u);
  EXPECT_TRUE(empty.target_text.empty());
  EXPECT_EQ(empty.target_lang, Language::en);

  // A second close of them-1 replaces its entry in place: one entry per
  // segment, so its hits are counted once; new terms apply from now on.
  table.set_terms({term("t2", "hello")});
  auto reclosed = table.close_segment(StreamSide::them, "1:a", Language::zh);
  EXPECT_EQ(reclosed.target_text, "hello world!");
  // Hits are worked out afresh from the current terms, so t1 is gone although its word is still in
  // the text.
  EXPECT_EQ(reclosed.glossary_hits, (std::vector<GlossaryHit>{{"t2", 0, 5}}));
  const auto list = table.closed();
  ASSERT_EQ(list.size(), 2u);
  // The list keeps the order of first closing: the reclosed segment stays ahead of the one closed
  // after it.
  EXPECT_EQ(list[0], reclosed);
  EXPECT_EQ(list[1], empty);
  EXPECT_EQ(*table.find_closed("them-1"), reclosed);
  EXPECT_EQ(table.find_closed("me-1"), nullptr);

  // The recorder saw every close, in order.
  for (const auto& expected : {closed, empty, reclosed}) {
    // Three copies for two list entries, because the recorder gets the replaced version as well.
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, expected);
  }
  EXPECT_FALSE(rx.try_recv());

  // A recorder that has gone loses the copy quietly.
  { auto gone = std::move(rx); }
  EXPECT_EQ(table.close_segment(StreamSide::them, "1:c", Language::zh).id, "them-3");
  EXPECT_EQ(table.closed().size(), 3u);
}

TEST_F(LiveSegmentsTest, MarkSpokenOnceAndOnTheClosedEntry) {
  target(StreamSide::them, "1:a", "one");
  target(StreamSide::me, "1:b", "two");
  target(StreamSide::them, "1:c", "three");
  table.close_segment(StreamSide::them, "1:a", Language::zh);

  auto spoken = table.mark_spoken(StreamSide::them, std::string("1:a"));
  ASSERT_TRUE(spoken);
  EXPECT_TRUE(spoken->spoken);
  EXPECT_EQ(spoken->id, "them-1");
  // The flag has to reach the closed copy too, not just the live record.
  EXPECT_TRUE(table.find_closed("them-1")->spoken);
  EXPECT_FALSE(table.mark_spoken(StreamSide::them, std::string("1:a")));
  EXPECT_FALSE(table.mark_spoken(StreamSide::them, std::string("1:zz")));
  EXPECT_FALSE(table.segment_id_for_item(StreamSide::them, "1:zz"));  // not created by the look-up

  // Without an item: the side's newest segment.
  EXPECT_EQ(table.mark_spoken(StreamSide::them, std::nullopt)->id, "them-3");
  // Number 3 is newer overall but belongs to the other side, so it is passed over.
  EXPECT_EQ(table.mark_spoken(StreamSide::me, std::nullopt)->id, "me-2");
  EXPECT_FALSE(table.mark_spoken(StreamSide::me, std::nullopt));
}

TEST_F(LiveSegmentsTest, RecentRingKeepsTheNewestHundredAndEvictedItemsStillAnswer) {
  // One more than the ring holds, so exactly the first segment is pushed out.
  for (int i = 1; i <= 101; ++i) target(StreamSide::them, "1:" + std::to_string(i), "line " + std::to_string(i));
  auto recent = table.recent_segments();
  ASSERT_EQ(recent.size(), LiveSegments::kRecentLimit);
  EXPECT_EQ(recent.front().id, "them-2");
  EXPECT_EQ(recent.back().id, "them-101");
  EXPECT_EQ(table.find_segment("them-1"), nullptr);
  // The language of an evicted item is no longer known, so its audio is wanted, as for an unknown
  // item.
  EXPECT_TRUE(table.audio_wanted(StreamSide::them, std::string("1:1")));
  EXPECT_FALSE(table.mark_spoken(StreamSide::them, std::string("1:1")));

  // The evicted item comes back as a bare record under its old id, outside the ring.
  clock->advance(5s);
  auto revived = target(StreamSide::them, "1:1", "late");
  ASSERT_TRUE(revived);
  EXPECT_EQ(revived->id, "them-1");
  EXPECT_EQ(revived->target_text, "late");
  // With no closed entry to resume from, the start is the time of the revival, not the original 0.
  EXPECT_EQ(revived->start_ms, 5000u);
  // The close must find the revived record even though it is outside the ring, or its text would
  // be lost.
  EXPECT_EQ(table.close_segment(StreamSide::them, "1:1", Language::zh).target_text, "late");
  EXPECT_EQ(table.recent_segments().front().id, "them-2");
  EXPECT_EQ(table.recent_segments().size(), LiveSegments::kRecentLimit);
  // The next new item still gets a fresh number.
  EXPECT_EQ(target(StreamSide::me, "1:x", "new")->id, "me-102");
}

TEST_F(LiveSegmentsTest, EvictedClosedSegmentResumesFromItsClosedEntry) {
  target(StreamSide::them, "1:0", "first line");
  const auto closed = table.close_segment(StreamSide::them, "1:0", Language::zh);
  // A hundred newer segments fill the ring, so them-1 survives just as a closed entry.
  for (int i = 1; i <= 100; ++i) target(StreamSide::me, "1:" + std::to_string(i), "x");
  ASSERT_EQ(table.find_segment("them-1"), nullptr);

  clock->advance(1s);
  auto spoken = table.mark_spoken(StreamSide::them, std::string("1:0"));
  EXPECT_FALSE(spoken);  // looking up does not bring a record back
  // Text and start come from the closed entry, while the end moves from 0 to 1000 ms. The result
  // replaces that entry instead of adding a second one.
  const auto again = table.close_segment(StreamSide::them, "1:0", Language::zh);
  EXPECT_EQ(again.target_text, "first line");
  EXPECT_EQ(again.start_ms, closed.start_ms);
  EXPECT_EQ(again.end_ms, 1000u);
  ASSERT_EQ(table.closed().size(), 1u);
  EXPECT_EQ(table.closed()[0], again);
}

TEST_F(LiveSegmentsTest, TimesBeforeTheOriginCountAsZero) {
  // Each reading is ten seconds earlier than the one before: 100 s, 90 s, 80 s. Every time taken
  // after the origin is therefore before it, and the difference must be clamped to 0 rather than
  // go negative.
  struct BackwardsClock final : runtime::Clock {
    mutable int calls = 0;
    runtime::TimePoint now() const noexcept override {
      return runtime::TimePoint(std::chrono::seconds(100 - 10 * calls++));
    }
    std::int64_t unix_ms() const noexcept override { return 0; }
    void sleep_until(runtime::TimePoint, std::stop_token) override {}
  };
  LiveSegments backwards(std::make_shared<BackwardsClock>(), {});
  auto closed = backwards.close_segment(StreamSide::them, "1:a", Language::zh);
  EXPECT_EQ(closed.start_ms, 0u);
  EXPECT_EQ(closed.end_ms, 0u);
}

}  // namespace
}  // namespace velm::engine
