/*
 * Checks the JSON form of a segment through its writer and its readers. One fully filled segment
 * serves as the base: it is written, compared with the exact text, read back, and altered to give
 * texts that a reader must take or refuse. The first two tests cover the written layout and the
 * rules of parse_segment. The last one runs the quick reader, the full reader and parse_segment
 * over the same texts and requires them to agree wherever the quick reader accepts.
 */
#include <velm/velm-store/segment.h>

#include "line_reader.h"

#include <gtest/gtest.h>

namespace velm::store {
namespace {

// A complete line with every optional value present.
Segment full_line() {
  Segment s;
  s.id = "seg-1";
  s.stream = StreamSide::them;
  // The quotes in the label and the line break in the source text make the writer escape in two
  // different fields.
  s.speaker = Speaker{"spk-7", "Anna \"A\""};
  s.source_lang = Language::en;
  s.target_lang = Language::zh;
  s.source_text = "hello\nworld";
  s.target_text = "你好";
  s.polished_target = "您好";
  s.stability = Stability::final;
  s.start_ms = 1200;
  s.end_ms = 3400;
  // Ends are exclusive: in "hello\nworld", 0 to 5 is "hello" and 6 to 11 is "world".
  s.glossary_hits = {{"t1", 0, 5}, {"t2", 6, 11}};
  s.spoken = true;
  return s;
}

TEST(SegmentJson, WritesCompactInFieldOrderAndReadsBack) {
  std::string text;
  write_segment(text, full_line());
  EXPECT_EQ(text,
            R"({"id":"seg-1","stream":"them","speaker":{"id":"spk-7","label":"Anna \"A\""},"sourceLang":"en",)"
            R"("targetLang":"zh","sourceText":"hello\nworld","targetText":"你好","polishedTarget":"您好",)"
            R"("stability":"final","startMs":1200,"endMs":3400,"glossaryHits":[{"termId":"t1","start":0,"end":5},)"
            R"({"termId":"t2","start":6,"end":11}],"spoken":true})");
  auto read = parse_segment(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, full_line());

  Segment bare = full_line();
  bare.speaker.reset();
  bare.source_lang.reset();
  bare.polished_target.reset();
  bare.end_ms.reset();
  text.clear();
  write_segment(text, bare);
  // Unset optional values are written as null rather than left out, which keeps the key sequence
  // the same for each line.
  EXPECT_NE(text.find(R"("speaker":null,"sourceLang":null)"), std::string::npos);
  EXPECT_EQ(parse_segment(text).value(), bare);
}

// The members of an object without its braces, leaving out just the four that may be absent:
// `speaker`, `sourceLang`, `polishedTarget` and `endMs`.
constexpr const char* kBase =
    R"("id":"a","stream":"me","targetLang":"en","sourceText":"s","targetText":"t","stability":"partial",)"
    R"("startMs":5,"glossaryHits":[],"spoken":false)";

// `extra` has to bring its own leading comma, as in `,"endMs":null`; an empty one gives the bare
// minimum that still reads.
std::string object(const std::string& extra) { return std::string("{") + kBase + extra + "}"; }

TEST(SegmentJson, ReadingRules) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads; otherwise a part of the message
  };
  // Negative or too large numbers are an invalid value, a fraction is an invalid type. 4294967296
  // is 2^32, one more than a glossary position can hold. Variant names are case-sensitive, and the
  // text lacking `targetLang` also lacks `spoken`, yet the message must name `targetLang`.
  const Case cases[] = {
      {object(R"(,"speaker":null,"sourceLang":null,"polishedTarget":null,"endMs":null)"), nullptr},
      {object(R"(,"futureKey":{"x":[1,2]})"), nullptr},
      {object(R"(,"speaker":{"id":"s1"})"), nullptr},
      {object(R"(,"speaker":["s1","Bob"])"), nullptr},
      {object("") + " \r\n\t", nullptr},
      {R"({"id":"a","stream":"me","sourceText":"s","targetText":"t","stability":"final","startMs":1,)"
       R"("glossaryHits":[]})",
       "missing field `targetLang`"},
      {object(R"(,"id":"b")"), "duplicate field `id`"},
      {object(R"(,"speaker":{"label":"x"})"), "missing field `id`"},
      {R"({"id":"a","stream":"me","targetLang":"en","sourceText":"s","targetText":"t","stability":"Final",)"
       R"("startMs":5,"glossaryHits":[],"spoken":false})",
       "unknown variant `Final`, expected one of `partial`, `final`"},
      {R"({"id":"a","stream":"me","targetLang":"en","sourceText":"s","targetText":"t","stability":"final",)"
       R"("startMs":-1,"glossaryHits":[],"spoken":false})",
       "invalid value"},
      {R"({"id":"a","stream":"me","targetLang":"en","sourceText":"s","targetText":"t","stability":"final",)"
       R"("startMs":1.5,"glossaryHits":[],"spoken":false})",
       "invalid type"},
      {R"({"id":"a","stream":"me","targetLang":"en","sourceText":"s","targetText":"t","stability":"final",)"
       R"("startMs":1,"glossaryHits":[{"termId":"t","start":4294967296,"end":1}],"spoken":false})",
       "invalid value"},
      {object("") + "x", ""},  // the shared reader's trailing-data message
      {R"(["a","me",null,null,"en","s","t",null,"final",5])", "expected struct Segment with 13 elements"},
      {"42", "expected struct Segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_segment(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  auto absent = parse_segment(object(""));
  auto nulls = parse_segment(object(R"(,"speaker":null,"sourceLang":null,"polishedTarget":null,"endMs":null)"));
  EXPECT_EQ(absent.value(), nulls.value());
  EXPECT_EQ(parse_segment(object(R"(,"speaker":{"id":"s1"})"))->speaker, (Speaker{"s1", std::nullopt}));
  // The array form needs all 13 values in the order in which the writer puts the keys; the null
  // after 5 is `endMs`. Glossary hits may be arrays too.
  auto array_form = parse_segment(R"(["a","me",null,null,"en","s","t",null,"final",5,null,[["t",1,2]],true])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->glossary_hits, (std::vector<GlossaryHit>{{"t", 1, 2}}));
}

// The quick reader takes what write_segment writes, into a line still
// holding an earlier one's values, and declines every other layout; where it
// reads, it reads what the full reader reads.
TEST(SegmentJson, QuickReaderAgreesWithTheFullReader) {
  Segment bare = full_line();
  bare.speaker = Speaker{"s", std::nullopt};
  bare.source_lang.reset();
  bare.polished_target.reset();
  bare.end_ms.reset();
  bare.glossary_hits.clear();
  Segment escaped = bare;
  escaped.speaker.reset();
  // Covers quote, backslash, control characters with and without a short escape, a plain slash,
  // UTF-8 sequences of two, three and four bytes, and DEL.
  escaped.source_text = "q\"b\\s\x01\x1f\b\f\r\t/é你😀\x7f";
  escaped.start_ms = 0;
  escaped.spoken = false;
  for (const Segment& line : {full_line(), bare, escaped}) {
    std::string text;
    write_segment(text, line);
    // Starting from a filled segment shows that nulls and empty lists really clear old values. A
    // reader that only set what it found would leave speaker "spk-7" in the `escaped` line.
    Segment into = full_line();
    ASSERT_TRUE(read_written_segment(text, into)) << text;
    EXPECT_EQ(into, line);
  }
  std::string written;
  write_segment(written, full_line());
  // Swaps the first occurrence of `from` in the written line; it must occur, as replace throws
  // when find gives npos. With "1200" and "01200" the line holds `"startMs":01200`.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    bool quick;  // the quick reader takes it
  };
  const Case cases[] = {
      {with("1200", "18446744073709551615"), true},
      {with("\"end\":11", "\"end\":4294967295"), true},
      {with("1200", "18446744073709551616"), false},
      {with("1200", "01200"), false},
      {with("1200", "1200.0"), false},
      {with("1200", "12e2"), false},
      {with("1200", "-1"), false},
      {with("\"end\":11", "\"end\":4294967296"), false},
      {with("hello", "h\\u0041llo"), false},
      {with("hello", "h\\u001Fllo"), false},
      {with("hello", "h\\/llo"), false},
      {with("hello", "h\xC0\xAFllo"), false},
      {with("hello", "h\xED\xA0\x80llo"), false},
      {with("hello", "h\xF4\x90\x80\x80llo"), false},
      {with("hello", "h\xE4\xBDllo"), false},
      {with("hello", "h\x01llo"), false},
      {with("\"zh\"", "\"zz\""), false},
      {with("\"final\"", "{\"final\":null}"), false},
      {with("\"spoken\":true", "\"spoken\":1"), false},
      {with("{\"id\":\"seg-1\",", "{\"id\":\"seg-1\", "), false},
      {written + " ", false},
      {written + "x", false},
      {written.substr(0, written.size() - 1), false},
      {object(""), false},
      {object(R"(,"speaker":{"label":null,"id":"s1"})"), false},
      {R"(["a","me",null,null,"en","s","t",null,"final",5,null,[],true])", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Segment quick = full_line();
    const bool read = read_written_segment(c.text, quick);
    EXPECT_EQ(read, c.quick);
    // The full reader is the yardstick: whatever the quick one accepts, it must accept too, with
    // an equal result.
    auto full = parse_segment_document(c.text);
    if (read) {
      ASSERT_TRUE(full.has_value()) << full.error();
      EXPECT_EQ(quick, *full);
    }
    auto either = parse_segment(c.text);
    // parse_segment has to succeed and fail exactly where the full reader does, also for texts the
    // quick reader declines.
    EXPECT_EQ(either.has_value(), full.has_value());
    if (either && full) {
      EXPECT_EQ(*either, *full);
    }
  }
}

}  // namespace
}  // namespace velm::store
