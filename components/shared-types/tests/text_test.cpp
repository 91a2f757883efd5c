/*
 * Tests text helpers that work on UTF-8 bytes by whole characters: trimming, decoding with
 * replacement, cutting to a number of characters, and changing case. Much of the input is
 * malformed on purpose, to fix where bytes are kept and where they become U+FFFD.
 */
#include "velm/shared-types/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velm::text {
namespace {

using namespace std::string_view_literals;

TEST(Text, TrimUnicodeKeepsInnerTextAndInvalidBytes) {
  EXPECT_EQ(trim_unicode("\t\n\u00a0 a b \u2003\u2029"), "a b");
  EXPECT_EQ(trim_unicode("\u0085x\u3000"), "x");
  EXPECT_EQ(trim_unicode("\u200b"), "\u200b");  // zero width space is not White_Space
  // E2 80 begins several three-byte spaces, such as U+2003, but is incomplete here, so it must
  // stay. It also shields the inner spaces from trimming.
  EXPECT_EQ(trim_unicode("\xE2\x80 x \xE2"sv), "\xE2\x80 x \xE2"sv);
  EXPECT_EQ(trim_unicode(" \u3000 "), "");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(Text, LossyDecodeReplacesEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // Literals are split after a hex escape because a following a, b or c would be taken as more hex
  // digits. The sv suffix keeps the zero byte in the last case.
  const Case cases[] = {
      {"plain \u00e9\u4e2d\U0001F600"sv, "plain \u00e9\u4e2d\U0001F600"sv},
      {"\xff"
       "ab"sv,
       "\uFFFDab"sv},
      {"a\xE2\x82"
       "c"sv,
       "a\uFFFDc"sv},                              // truncated sequence: one replacement
      {"\xF0\x9F\x98"sv, "\uFFFD"sv},              // truncated at the end
      {"\xC0\xAF"sv, "\uFFFD\uFFFD"sv},            // overlong lead: two
      {"\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv},  // surrogate
      {"\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},  // above U+10FFFF
      {"x\0y"sv, "x\0y"sv},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Text, LossyPrefixCountsReplacementsAsCharacters) {
  EXPECT_EQ(utf8_lossy_prefix("a\xFF" "b\xE2\x82" "c\xF0\x9F\x98\x80"sv, 10), "a\uFFFDb\uFFFDc\U0001F600");
  // The four characters are a, U+FFFD, b and U+FFFD: the broken pair E2 82 counts as one, and the
  // c is left out.
  EXPECT_EQ(utf8_lossy_prefix("a\xFF" "b\xE2\x82" "c"sv, 4), "a\uFFFDb\uFFFD");
  EXPECT_EQ(utf8_lossy_prefix("\u4e2d\u6587", 1), "\u4e2d");
  EXPECT_EQ(utf8_lossy_prefix("abc", 0), "");
}

TEST(Text, FirstCharsNeverCutsInsideASequence) {
  // The limit counts characters, not bytes: two characters here are three bytes.
  EXPECT_EQ(first_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(first_chars("\U0001F600\U0001F601", 1), "\U0001F600");
  EXPECT_EQ(first_chars("abc", 3), "abc");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(first_chars("abc", 0), "");
}

TEST(Text, LowerCasingAndFoldingAreFullUnicode) {
  EXPECT_EQ(lower_unicode("HeLLo \u00c9T\u00c9 \u0394\u0399\u0391"), "hello \u00e9t\u00e9 \u03b4\u03b9\u03b1");
  EXPECT_EQ(lower_unicode("\u0130"), "i\u0307");           // changes the length
  EXPECT_EQ(lower_unicode("\u00df"), "\u00df");            // lower case already
  // Folding turns ß into ss, which makes both spellings equal, while lower-casing above leaves ß
  // alone.
  EXPECT_EQ(fold_unicode("Stra\u00dfe"), fold_unicode("STRASSE"));
  EXPECT_EQ(fold_unicode("\u03a3\u03c2\u03c3"), "\u03c3\u03c3\u03c3");  // final sigma folds too
  EXPECT_EQ(lower_unicode("A\xFF" "B"sv), "a\xFF" "b"sv);  // invalid bytes pass through
  EXPECT_EQ(lower_unicode(""), "");
  // Much longer than the other inputs, so that a result limited to a small fixed buffer would
  // show.
  const std::string long_text(1'000, 'Q');
  EXPECT_EQ(lower_unicode(long_text), std::string(1'000, 'q'));
}

}  // namespace
}  // namespace velm::text
