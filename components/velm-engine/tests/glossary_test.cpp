/*
 * Checks two steps of glossary handling: finding terms in a text, and choosing the terms that go
 * with one side of a conversation. The search cases run through a table in which each row gives a
 * text, its terms and the exact hits expected, while separate tests cover text whose bytes shift
 * when lower-cased and text that is not valid UTF-8. The selection test checks direction, order
 * and limit on one shared list.
 */
#include "glossary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::engine {
namespace {

store::GlossaryTerm translate(std::string id, std::optional<std::string> target) {
  store::GlossaryTerm t;
  t.id = std::move(id);
  // The source differs from the target, so a hit on the target text shows which of the two was
  // searched for. The row without a target uses exactly this source as its text and still expects
  // no hit.
  t.source = "source of " + t.id;
  t.target = std::move(target);
  t.mode = store::GlossaryMode::translate;
  return t;
}

store::GlossaryTerm keep(std::string id, std::string source) {
  store::GlossaryTerm t;
  t.id = std::move(id);
  t.source = std::move(source);
  t.mode = store::GlossaryMode::keep_original;
  return t;
}

struct HitCase {
  const char* name;
  std::string text;
  std::vector<store::GlossaryTerm> terms;
  std::vector<GlossaryHit> hits;
};

// Overlaps go to the longer key. Between equal lengths the earlier term wins: in "abcd", "bcd" is
// listed first and takes 1 to 4, so "abc" finds its place taken.
TEST(GlossaryHits, FindsKeysCaseInsensitivelyLongestFirstInUtf16Offsets) {
  // Offsets count UTF-16 units and the end is exclusive. The emoji takes two units and the space
  // one, so "world" covers 3 to 8. "München" starts at 10, although it starts at byte 12 in UTF-8.
  const HitCase cases[] = {
      {"case-insensitive", "Hello World", {translate("w", "world")}, {{"w", 6, 11}}},
      {"key case folded too", "hello world", {translate("w", "WORLD")}, {{"w", 6, 11}}},
      {"astral character counts two", "😀 world", {translate("w", "world")}, {{"w", 3, 8}}},
      {"BMP characters count one", "早上好 world", {translate("w", "World")}, {{"w", 4, 9}}},
      {"non-ASCII key", "Grüße aus MÜNCHEN", {translate("m", "München")}, {{"m", 10, 17}}},
      {"length-changing lower case: case-sensitive", "İstanbul World", {translate("w", "world")}, {}},
      {"length-changing lower case: exact match", "İstanbul world", {translate("w", "world")}, {{"w", 9, 14}}},
      {"longer key claims its span",
       "New York and York",
       {translate("y", "York"), translate("ny", "New York")},
       {{"ny", 0, 8}, {"y", 13, 17}}},
      {"equal lengths: earlier term wins", "abcd", {translate("b", "bcd"), translate("a", "abc")}, {{"b", 1, 4}}},
      {"occurrences of one key do not overlap", "aaa", {translate("a", "aa")}, {{"a", 0, 2}}},
      {"every occurrence, ordered by start",
       "cat dog cat",
       {translate("d", "dog"), translate("c", "cat")},
       {{"c", 0, 3}, {"d", 4, 7}, {"c", 8, 11}}},
      {"blank keys are ignored", "a  b\u3000c", {translate("s", "  "), translate("i", "\u3000"), translate("e", "")}, {}},
      {"spaces around a key are part of it",
       "AI, use AI now, AIM",
       {translate("ai", " AI ")},
       {{"ai", 7, 11}}},
      {"translate term without target", "source of t", {translate("t", std::nullopt)}, {}},
      {"keep-original term matches its source", "We use Kubernetes here", {keep("k", "kubernetes")}, {{"k", 7, 17}}},
      {"no terms", "anything", {}, {}},
      {"empty text", "", {translate("w", "world")}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glossary_hits(c.text, c.terms), c.hits) << c.name;
  }
}

TEST(GlossaryHits, MatchesThatSplitACharacterOfTheTextAreSkipped) {
  // U+0130 grows by a byte when lower-cased and U+2126 shrinks by one, so the
  // lower-cased text keeps its length while its characters move.
  const std::string text = "İ\u2126x";
  // Lower-cased, the text is still six bytes, but "i" ends inside the two bytes of the first
  // character and "ωx" starts inside the three bytes of the second. Only "x", at byte 5 in both
  // forms, lies on character borders.
  const std::vector<store::GlossaryTerm> terms = {translate("i", "i"), translate("omega", "ωx"), translate("x", "X")};
  EXPECT_EQ(glossary_hits(text, terms), (std::vector<GlossaryHit>{{"x", 2, 3}}));
}

TEST(GlossaryHits, InvalidUtf8DoesNotFail) {
  const std::string text = "ab\xff\xfe World \xc3";
  const std::vector<store::GlossaryTerm> terms = {translate("w", "World")};
  const auto hits = glossary_hits(text, terms);
  ASSERT_EQ(hits.size(), 1u);
  // Only the id is checked, which leaves open how the broken bytes before the word count towards
  // its offsets.
  EXPECT_EQ(hits[0].term_id, "w");
}

TEST(SideGlossaryTerms, SessionOrderFilteredByDirectionAndCut) {
  auto term = [](std::string id, std::uint64_t created, Language from, Language to, store::GlossaryMode mode,
                 std::optional<std::string> target) {
    store::GlossaryTerm t;
    t.id = id;
    t.source = "src-" + id;
    t.target = std::move(target);
    t.mode = mode;
    t.source_lang = from;
    t.target_lang = to;
    t.created_at_unix_ms = created;
    return t;
  };
  using enum store::GlossaryMode;
  // In this scope `translate` is the enumerator, not the helper function above.
  const std::vector<store::GlossaryTerm> terms = {
      term("c", 30, Language::en, Language::zh, translate, "目标"),
      term("b", 10, Language::en, Language::zh, keep_original, std::nullopt),
      term("x", 5, Language::zh, Language::en, translate, "target"),  // the other direction
      term("a", 10, Language::en, Language::zh, translate, std::nullopt),
      term("d", 20, Language::en, Language::ja, translate, "t"),  // another target language
  };
  // "a" and "b" share a creation time and "b" is listed first, yet "a" is expected first, so ties
  // do not follow the input order. A term without a target stays in, as an empty pair value.
  const TermPairs expected = {{"src-a", std::nullopt}, {"src-b", std::nullopt}, {"src-c", "目标"}};
  EXPECT_EQ(side_glossary_terms(terms, Language::en, Language::zh, std::nullopt), expected);
  // The limit applies after sorting: it drops "c", the newest match, although that is first in the
  // input.
  EXPECT_EQ(side_glossary_terms(terms, Language::en, Language::zh, 2), TermPairs(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(side_glossary_terms(terms, Language::zh, Language::en, std::nullopt), (TermPairs{{"src-x", "target"}}));
  EXPECT_TRUE(side_glossary_terms(terms, Language::ja, Language::en, std::nullopt).empty());
  EXPECT_TRUE(side_glossary_terms(terms, Language::en, Language::zh, 0).empty());
}

}  // namespace
}  // namespace velm::engine
