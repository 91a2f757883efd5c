/*
 * Tests how streamed source and target text is cut into numbered sentences and how the two sides
 * are paired. Text pushed on a side grows a partial item; a confirmed sentence end, a pause or an
 * explicit call makes it final. An item is reported done when both sides have finished it or when
 * a timer gives up on the missing side. The fixture owns the clock: pushes use its current time,
 * and run_until moves it through the due deadlines. Expected events are written as short strings
 * so that their order can be compared.
 */
#include <gtest/gtest.h>

#include "kit/transcript.h"

namespace velm::providers {
namespace {

using namespace std::chrono_literals;
using Side = TranscriptSide;

// Events written compactly: "S0p:text" (source, item 0, partial), "T1f:text"
// (target, item 1, final), "D0" (item 0 done).
std::string brief(const ProviderEvent& e) {
  // The prefix has a dash too, so the search runs from the end: "openai-0123abcd-0" gives "0".
  auto number = [](const std::string& id) { return id.substr(id.rfind('-') + 1); };
  if (const auto* s = std::get_if<event::SourceText>(&e)) {
    return "S" + number(s->item_id) + (s->is_final ? "f:" : "p:") + s->text;
  }
  if (const auto* t = std::get_if<event::TargetText>(&e)) {
    return "T" + number(t->item_id) + (t->is_final ? "f:" : "p:") + t->text;
  }
  if (const auto* d = std::get_if<event::ItemDone>(&e)) return "D" + number(d->item_id);
  return "?";
}

class Segmenter : public ::testing::Test {
 protected:
  using Instant = TranscriptSegmenter::Instant;

  // Returns just the events of this push. The clock does not move, so pushes in a row share one
  // timestamp.
  std::vector<std::string> push(Side side, std::string_view delta) {
    std::vector<ProviderEvent> out;
    seg.push_delta(side, delta, now, out);
    return briefs(out);
  }
  // Advances to `t` after the start and runs the timers due on the way.
  std::vector<std::string> run_until(std::chrono::milliseconds t) {
    std::vector<ProviderEvent> out;
    // Asks for the deadline again after each run, because handling one timer can set or clear
    // others. A deadline exactly at `t` still runs.
    while (auto due = seg.next_deadline()) {
      if (*due > start + t) break;
      // Keeps the clock from going back when a deadline is already past.
      now = std::max(now, *due);
      seg.on_deadline(now, out);
    }
    now = start + t;
    return briefs(out);
  }
  static std::vector<std::string> briefs(const std::vector<ProviderEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(brief(e));
    return out;
  }

  TranscriptSegmenter seg{"openai-0123abcd"};
  Instant start{std::chrono::seconds(100)};
  Instant now = start;
};

using V = std::vector<std::string>;

// A full stop at the end of the text may not end the sentence, so item 0 turns final when " How"
// arrives and opens item 1. An empty delta gives no event.
TEST_F(Segmenter, EndAtTheVeryEndStaysPartialUntilMoreText) {
  EXPECT_EQ(push(Side::target, "Hello"), V{"T0p:Hello"});
  EXPECT_EQ(push(Side::target, " world."), V{"T0p:Hello world."});
  EXPECT_EQ(push(Side::target, " How"), (V{"T0f:Hello world.", "T1p:How"}));
  EXPECT_EQ(push(Side::target, ""), V{});
}

TEST_F(Segmenter, ItemIdsCarryThePrefix) {
  std::vector<ProviderEvent> out;
  seg.push_delta(Side::source, "Hi", now, out);
  EXPECT_EQ(std::get<event::SourceText>(out[0]).item_id, "openai-0123abcd-0");
  EXPECT_EQ(seg.growing_item_id(Side::source), "openai-0123abcd-0");
  // A side that has received no text has no growing item.
  EXPECT_EQ(seg.growing_item_id(Side::target), std::nullopt);
}

struct CutCase {
  const char* text;
  std::vector<std::string> finals;  // final sentences cut on the way
  const char* partial;              // the last partial
};

// Test names show the text, not the case's bytes (which hold addresses).
void PrintTo(const CutCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SegmenterCuts : public ::testing::TestWithParam<CutCase> {};

// The whole text goes in as one delta, and the last partial seen is the one compared. No source
// text is pushed, so no item can be done and each event is a TargetText; std::get would throw on
// another type.
TEST_P(SegmenterCuts, CutsOnlyAtSentenceEnds) {
  TranscriptSegmenter seg("p");
  std::vector<ProviderEvent> out;
  seg.push_delta(Side::target, GetParam().text, TranscriptSegmenter::Instant{}, out);
  std::vector<std::string> finals;
  std::string partial;
  for (const auto& e : out) {
    const auto& t = std::get<event::TargetText>(e);
    if (t.is_final) {
      finals.push_back(t.text);
    } else {
      partial = t.text;
    }
  }
  EXPECT_EQ(finals, GetParam().finals);
  EXPECT_EQ(partial, GetParam().partial);
}

// The rows cover stops that do not end a sentence (decimals, titles, initials, abbreviations),
// closing quotes that stay with their sentence, and full-width stops that cut without a following
// space. Outer spaces are trimmed: "  spaced.   next  " gives "spaced." and "next". A sentence end
// with nothing after it stays in the partial.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmenterCuts,
    ::testing::Values(
        CutCase{"It costs 3.5 dollars. Next", {"It costs 3.5 dollars."}, "Next"},
        CutCase{"Dr. Smith is here. Next", {"Dr. Smith is here."}, "Next"},
        CutCase{"J. R. Smith arrived. Then", {"J. R. Smith arrived."}, "Then"},
        CutCase{"Talk to the U.S. team", {}, "Talk to the U.S. team"},
        CutCase{"See the docs, e.g. this one.", {}, "See the docs, e.g. this one."},
        CutCase{"Wait... what?! Yes", {"Wait...", "what?!"}, "Yes"},
        CutCase{"He said \"stop.\" Then", {"He said \"stop.\""}, "Then"},
        CutCase{"(Mr. Lee) left. Ok", {"(Mr. Lee) left."}, "Ok"},
        CutCase{"Über. Ja", {"Über."}, "Ja"},
        CutCase{"A É. B", {}, "A É. B"},  // a single uppercase letter is an initial
        CutCase{"我们开始吧。「好」。下一句", {"我们开始吧。", "「好」。"}, "下一句"},
        CutCase{"他说「好。」然后", {"他说「好。」"}, "然后"},
        CutCase{"क्या है। ठीक", {"क्या है।"}, "ठीक"},
        CutCase{"  spaced.   next  ", {"spaced."}, "next"}));

// Unfinished text is cut after a pause of 2500 ms, text that ends with a terminator after 900 ms.
// The source push happens at 2500 ms, so it is due at 3400 ms; item 0 is then final on both sides
// and done.
TEST_F(Segmenter, TimersCutPausedText) {
  push(Side::target, "Hello world");
  EXPECT_EQ(run_until(2499ms), V{});
  EXPECT_EQ(run_until(2500ms), V{"T0f:Hello world"});

  push(Side::source, "Hello world.");
  const auto pushed = now;
  EXPECT_EQ(run_until(2500ms + 899ms), V{});
  EXPECT_EQ(run_until(2500ms + 900ms), (V{"S0f:Hello world.", "D0"}));
  EXPECT_EQ(now - pushed, 900ms);
}

// Neither text has a terminator, so the normal wait would be 2500 ms. The flush cuts the source at
// 900 ms. It is then switched off, so the target's cut at 1800 ms, 900 ms after its push, comes
// from the completed turn.
TEST_F(Segmenter, FlushAndTurnCompleteUseTheShortDelay) {
  push(Side::source, "no stop here");
  seg.set_flushed(true);
  EXPECT_EQ(run_until(900ms), V{"S0f:no stop here"});
  push(Side::target, "kein Punkt");
  seg.set_flushed(false);
  seg.set_turn_complete(Side::target, true);
  EXPECT_EQ(run_until(1800ms), (V{"T0f:kein Punkt", "D0"}));
}

// Three timers overlap here. At 2500 ms the pause cuts "Three" and the catch-up closes item 1,
// final on the source side since time 0. Item 2 became final just then, so its own catch-up would
// come at 5000 ms; the idle reset at 3000 ms closes it first.
TEST_F(Segmenter, CatchUpThenIdleResetCloseUnmatchedItems) {
  EXPECT_EQ(push(Side::source, "One. Two. Three"), (V{"S0f:One.", "S1f:Two.", "S2p:Three"}));
  EXPECT_EQ(push(Side::target, "Eins. "), V{"T0p:Eins."});
  EXPECT_EQ(run_until(899ms), V{});
  EXPECT_EQ(run_until(900ms), (V{"T0f:Eins.", "D0"}));
  // 2.5 s after source sentence 1 was final the target side gives up on it.
  EXPECT_EQ(run_until(2500ms), (V{"S2f:Three", "D1"}));
  // 3 s after the last delta both sides continue from the larger number.
  EXPECT_EQ(run_until(2999ms), V{});
  EXPECT_EQ(run_until(3000ms), V{"D2"});
  EXPECT_EQ(seg.next_deadline(), std::nullopt);
  EXPECT_EQ(push(Side::target, "Vier"), V{"T3p:Vier"});
}

TEST_F(Segmenter, IdleResetRealignsBothSides) {
  push(Side::source, "One. Two. ");
  // The extra text confirms "Two." as item 1 and becomes item 2.
  push(Side::source, "x");
  std::vector<ProviderEvent> out;
  seg.finalize_side(Side::source, now, out);  // source sentences 0, 1, 2
  EXPECT_EQ(briefs(out), V{"S2f:x"});
  push(Side::target, "Eins. ");
  // Catch-up (2.5 s) closes the unmatched source items before the idle reset.
  EXPECT_EQ(run_until(3000ms), (V{"T0f:Eins.", "D0", "D1", "D2"}));
  EXPECT_EQ(seg.next_deadline(), std::nullopt);
  // The target had used only number 0; it jumps to 3, the next number of the source side, so later
  // items pair up again.
  EXPECT_EQ(push(Side::target, "Neu"), V{"T3p:Neu"});
}

TEST_F(Segmenter, FinishAllClosesEverything) {
  push(Side::source, "Yes. B");
  push(Side::target, "X");
  std::vector<ProviderEvent> out;
  seg.finish_all(now, out);
  // "Yes." was already final in the push, so it is missing here. Item 1 is closed although the
  // target never had text for it.
  EXPECT_EQ(briefs(out), (V{"S1f:B", "T0f:X", "D0", "D1"}));
  EXPECT_EQ(seg.next_deadline(), std::nullopt);
}

// Trailing spaces, closing quotes and brackets are skipped before the last character is judged. A
// text made up of nothing else has no terminator, and neither has an empty one.
TEST(SegmenterTerminator, EndsWithTerminator) {
  EXPECT_TRUE(TranscriptSegmenter::ends_with_terminator("Hi. "));
  EXPECT_TRUE(TranscriptSegmenter::ends_with_terminator("好。」"));
  EXPECT_TRUE(TranscriptSegmenter::ends_with_terminator("Hi!\")  "));
  EXPECT_FALSE(TranscriptSegmenter::ends_with_terminator("Hi"));
  EXPECT_FALSE(TranscriptSegmenter::ends_with_terminator("\" ) "));
  EXPECT_FALSE(TranscriptSegmenter::ends_with_terminator(""));
}

}  // namespace
}  // namespace velm::providers
