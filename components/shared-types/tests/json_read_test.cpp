/*
 * Feeds JSON texts to `parse` and `parse_strict` and checks the typed readers that run on the
 * parsed values. Text becomes a `boost::json::value`, a `read_*` function or `read_record` turns
 * that into a `ReadResult`, and the test compares either the value or the exact error message.
 * `value_of` covers the first step and `error_of` the last, so that tables of text and expected
 * message can drive the tests. Rules shared by the two parsers are checked in a loop over both,
 * and the strict one is also checked for refusing repeated keys at a bounded cost.
 */
#include "velm/shared-types/json_read.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <functional>
#include <string>

namespace velm::json {
namespace {

// Parses with the lenient reader. A text that does not parse is recorded as a failure without
// ending the test, and the caller goes on with a JSON null.
boost::json::value value_of(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Turns a result into one string: the error message, or `<read>` on success. Accepted and refused
// inputs can then sit in the same table with one comparison.
template <class T>
std::string error_of(const ReadResult<T>& r) {
  return r ? std::string("<read>") : r.error().message;
}

TEST(JsonReadTest, RepeatedKeysKeepTheLastValueUnlessStrict) {
  auto lenient = parse(R"({"a":true,"b":1,"a":false})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->at("a"), boost::json::value(false));

  // The nested object has its own `a` between the two outer ones. The outer keys must therefore
  // still be known after the inner object closes.
  auto strict = parse_strict(R"({"a":true,"b":{"a":1,"c":2},"a":false})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "duplicate field `a`");
  // The same key in sibling or nested objects is no repetition.
  auto nested = parse_strict(R"( {"a":{"a":1},"b":[{"a":1},{"a":2}]} )");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->at("b").at(1).at("a"), boost::json::value(2));
  // A key spelled with an escape is the same key.
  EXPECT_FALSE(parse_strict(R"({"zh":1,"\u007ah":2})"));
}

TEST(JsonReadTest, RepeatedKeysAreFoundInObjectsOfAnySize) {
  // Builds an object with keys `k0`, `k1` and so on, then `tail`. Each generated member ends in a
  // comma, so `tail` must hold at least one member: 2 keys and `"x":0` give
  // `{"k0":0,"k1":1,"x":0}`.
  auto object_text = [](int keys, std::string_view tail) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += tail;
    return text + "}";
  };
  // Past the first few keys an object is searched through its own table:
  // large objects, nested ones, and siblings that reuse the table.
  auto big = object_text(1000, R"("in":)" + object_text(500, R"("x":0)") + R"(,"next":{"k1":1})");
  auto read = parse_strict(big);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->at("in").at("k0"), boost::json::value(0));
  // The 1000 generated keys plus `in` and `next` make 1002. The inner objects reuse names such as
  // `k0` and `k1`, which count for their own objects and are no repetition here.
  EXPECT_EQ(read->as_object().size(), 1002u);

  struct Case {
    std::string text;
    std::string_view error;
  };
  // With 1000 keys, repeating `k999` hits the newest entry and `k0` the oldest. In the row with
  // `k30` and `k12`, the outer object holds `k0` to `k19` and the closed inner one `k0` to `k29`:
  // `k30` is new to both and passes, while `k12` repeats an outer key.
  const Case cases[] = {
      {R"({"":1,"":2})", "duplicate field ``"},
      {object_text(1000, R"("k999":0)"), "duplicate field `k999`"},
      {object_text(1000, R"("k0":0)"), "duplicate field `k0`"},
      {object_text(20, R"("in":)" + object_text(30, R"("k29":0)")), "duplicate field `k29`"},
      // The keys of a closed nested object are gone; the outer ones stay.
      {object_text(20, R"("in":)" + object_text(30, "\"x\":0") + R"(,"k30":0,"k12":0)"), "duplicate field `k12`"},
      // The first repetition in the text wins, whatever its depth.
      {R"({"a":1,"a":{"b":1,"b":2}})", "duplicate field `a`"},
      {R"({"a":{"b":1,"b":2},"a":1})", "duplicate field `b`"},
  };
  for (const auto& c : cases) {
    auto strict = parse_strict(c.text);
    // Some texts hold a thousand keys, so a failure prints just the first 60 characters. The
    // assertion also ends the test before `error()` is called on a result that holds a value.
    ASSERT_FALSE(strict) << c.text.substr(0, 60);
    EXPECT_EQ(strict.error().message, c.error);
    EXPECT_TRUE(parse(c.text)) << "the lenient reader keeps the last value";
  }
}

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  // This clock counts the time the calling thread spends running. The difference between two calls
  // on one thread therefore leaves out the time it waits for a processor.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(JsonReadTest, RepeatedKeyCheckCostsTheSameForEveryKey) {
  // 100,000 keys (1 MB): comparing each key with every earlier one took
  // minutes; a constant cost per key keeps the strict reader near the
  // lenient one. CPU time, not wall time: the machine may be busy.
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Overwrites the comma after the last member with the closing brace, as a trailing comma would
  // make the text invalid.
  text.back() = '}';
  double start = thread_cpu_seconds();
  ASSERT_TRUE(parse(text));
  double lenient = thread_cpu_seconds() - start;
  start = thread_cpu_seconds();
  ASSERT_TRUE(parse_strict(text));
  double strict = thread_cpu_seconds() - start;
  // The factor allows for the extra work per key, and the fixed 0.05 s keeps a very short lenient
  // run from setting a limit within timer noise. A lenient time of 0.02 s gives a limit of 0.25 s.
  EXPECT_LT(strict, 10 * lenient + 0.05) << "strict " << strict << " s, lenient " << lenient << " s";
}

TEST(JsonReadTest, NumbersReadAsTheNearestDouble) {
  struct Case {
    std::string_view text;
    double value;
  };
  // A zero mantissa stays zero however large the exponent, and a magnitude too small for a double
  // becomes zero with its sign kept. 18446744073709551616 is 2^64, one past the largest unsigned
  // 64-bit integer, so it has to be read as a double.
  const Case cases[] = {
      {"0e999", 0.0},
      {"-0e999", -0.0},
      {"0.000e+400", 0.0},
      {"0E-999", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.1", 0.1},
      {"-9.223372033685477e+18", -9.223372033685477e+18},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  // Both parsers need the same signature, because the braced list deduces a single pointer type.
  for (auto read : {&parse, &parse_strict}) {
    for (const auto& c : cases) {
      auto v = read(c.text);
      ASSERT_TRUE(v) << c.text;
      auto d = read_f64(*v);
      ASSERT_TRUE(d) << c.text << ": " << d.error().message;
      EXPECT_EQ(*d, c.value) << c.text;
      // `-0.0 == 0.0` is true, so the comparison above cannot see a lost sign.
      EXPECT_EQ(std::signbit(*d), std::signbit(c.value)) << c.text;
    }
    // The parser accepts a number too large for a double and yields infinity; the refusal comes
    // from `read_f64`. This is why the message names `inf` and not the text `1e400`.
    EXPECT_EQ(error_of(read_f64(*read("1e400"))), "invalid value: floating point `inf`, expected f64");
    EXPECT_EQ(error_of(read_f64(*read("-1e400"))), "invalid value: floating point `-inf`, expected f64");
    // Here the number is an array element, so the rule for zero is also checked where the number
    // is not the whole text.
    EXPECT_EQ(read_f32(*read("[0e999]")->as_array().begin()), 0.0f);
  }
}

TEST(JsonReadTest, TextMustHoldOneValueWithOnlyWhiteSpaceAround) {
  // In order: no value, text after the value, an unclosed object, a trailing comma, and a second
  // value.
  for (std::string_view bad : {"", "{} x", "{\"a\":1", "[1,]", "{} {}"}) {
    EXPECT_FALSE(parse(bad)) << bad;
    EXPECT_FALSE(parse_strict(bad)) << bad;
  }
  EXPECT_TRUE(parse_strict(" \n{\"a\":[1,2.5,\"x\",null,true]}\t"));
  for (auto read : {&parse, &parse_strict}) {
    auto trailing = read("{} x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "trailing characters");
  }
}

TEST(JsonReadTest, NestingIsLimitedTo128Levels) {
  // A depth of 2 gives `[[]]`. The outermost array counts as level one, so 128 brackets are
  // accepted and 129 refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (auto read : {&parse, &parse_strict}) {
    EXPECT_TRUE(read(nested(128)));
    EXPECT_FALSE(read(nested(129)));
  }
}

TEST(JsonReadTest, PrimitiveReadersNameWhatTheyFoundAndExpected) {
  struct Case {
    std::string_view text;
    std::function<std::string(const boost::json::value&)> read;
    std::string_view error;
  };
  // The readers return results of different types. Passing them through `error_of` gives each
  // lambda a string result, which lets one `std::function` member hold them.
  auto u8 = [](const auto& v) { return error_of(read_u8(v)); };
  auto u32 = [](const auto& v) { return error_of(read_u32(v)); };
  auto u64 = [](const auto& v) { return error_of(read_u64(v)); };
  auto boolean = [](const auto& v) { return error_of(read_bool(v)); };
  auto text = [](const auto& v) { return error_of(read_string(v)); };
  auto f32 = [](const auto& v) { return error_of(read_f32(v)); };
  // A value of the wrong kind gives `invalid type`, and one of the right kind but out of range
  // gives `invalid value`. `2e1` equals 20 but is a floating point number, so `read_u8` refuses it
  // by kind, while `read_f32` takes the integer `1`. `1e39` is finite as a double and fails on
  // narrowing; `1e400` is already infinite after parsing.
  const Case cases[] = {
      {"255", u8, "<read>"},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"-1", u8, "invalid value: integer `-1`, expected u8"},
      {"20.0", u8, "invalid type: floating point `20.0`, expected u8"},
      {"2e1", u8, "invalid type: floating point `20.0`, expected u8"},
      {"\"20\"", u8, "invalid type: string \"20\", expected u8"},
      {"4294967295", u32, "<read>"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", u64, "<read>"},
      {"-5", u64, "invalid value: integer `-5`, expected u64"},
      {"null", boolean, "invalid type: null, expected a boolean"},
      {"1", boolean, "invalid type: integer `1`, expected a boolean"},
      {"[]", text, "invalid type: sequence, expected a string"},
      {"{}", text, "invalid type: map, expected a string"},
      {"true", text, "invalid type: boolean `true`, expected a string"},
      {"1", f32, "<read>"},
      {"3.4028235e38", f32, "<read>"},
      {"1e39", f32, "invalid value: floating point `1e+39`, expected f32"},
      {"-1e39", f32, "invalid value: floating point `-1e+39`, expected f32"},
      {"1e400", f32, "invalid value: floating point `inf`, expected f32"},
      {"null", f32, "invalid type: null, expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(value_of(c.text)), c.error) << c.text;
}

TEST(JsonReadTest, FloatsRoundToTheNearestFloat) {
  EXPECT_EQ(read_f32(value_of("1")).value(), 1.0f);
  // 0.1 has no exact binary form, so the float and double nearest to it differ. The match with
  // `0.1f` shows that the value was rounded to a float.
  EXPECT_EQ(read_f32(value_of("0.1")).value(), 0.1f);
  EXPECT_EQ(read_f32(value_of("-2.5")).value(), -2.5f);
}

TEST(JsonReadTest, EnumsReadFromTheirNameOrASingleKeyMap) {
  // The position in this list is the reader's result, so `china` reads as 2. The error messages
  // list the names in the same order.
  static constexpr std::array<std::string_view, 3> kNames = {"auto", "global", "china"};
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads as index 2
  };
  // Names match byte for byte, without folding case or trimming spaces. The map form needs exactly
  // one key with a null value; an empty map and one with two keys give the same message.
  const Case cases[] = {
      {R"("china")", ""},
      {R"({"china":null})", ""},
      {R"("China")", "unknown variant `China`, expected one of `auto`, `global`, `china`"},
      {R"(" china")", "unknown variant ` china`, expected one of `auto`, `global`, `china`"},
      {R"({"moon":null})", "unknown variant `moon`, expected one of `auto`, `global`, `china`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"china":null,"auto":null})", "invalid value: map, expected map with a single key"},
      {R"({"china":1})", "invalid type: integer `1`, expected unit variant"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_enum_index(value_of(c.text), kNames);
    if (c.error.empty()) {
      // A result that holds an error does not compare equal to 2, so success needs no check of its
      // own.
      EXPECT_EQ(r, 2u) << c.text;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
}

// A small record with one field of each presence.
struct Probe {
  std::string name;
  std::optional<std::uint64_t> at;
  // Starts as true so that a record without `flag` can be told from one that says false.
  bool flag = true;
};

// The fields are bound to the members of a local `Probe`, which `read_record` fills in place. On
// an error the partly filled record is dropped and the caller gets the error alone. The order of
// the field list is also the element order of the array form.
ReadResult<Probe> read_probe(const boost::json::value& v) {
  Probe p;
  auto status = read_record(v, "Probe",
                            {
                                field<read_string>("name", p.name),
                                field<optional_of<read_u64>>("at", p.at, Presence::optional),
                                field<read_bool>("flag", p.flag, Presence::defaulted),
                            });
  if (!status) return std::unexpected(status.error());
  return p;
}

TEST(JsonReadTest, RecordsFollowOneSetOfRules) {
  // The members come in another order than the fields, and the unknown `other` is skipped.
  auto full = read_probe(value_of(R"({"flag":false,"at":7,"name":"x","other":[1]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "x");
  EXPECT_EQ(full->at, 7u);
  EXPECT_FALSE(full->flag);

  auto lean = read_probe(value_of(R"({"name":"y"})"));
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->at, std::nullopt);
  EXPECT_TRUE(lean->flag);

  // In an array the defaulted last field may be left off, so two elements are enough. The optional
  // one still needs its place, filled here with null; `["z"]` is refused below.
  auto from_array = read_probe(value_of(R"(["z",null])"));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->name, "z");
  EXPECT_TRUE(from_array->flag);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // In the second row both members are wrong, and the error for `at` shows which is read first. A
  // default stands in for an absent `flag` but not for a null one. In the array form too few and
  // too many elements have different messages.
  const Case cases[] = {
      {R"({})", "missing field `name`"},
      // Members are visited in the byte order of their keys: "at" first.
      {R"({"name":1,"at":"x"})", "invalid type: string \"x\", expected u64"},
      {R"({"name":"n","flag":null})", "invalid type: null, expected a boolean"},
      {R"(["z"])", "invalid length 1, expected struct Probe with 3 elements"},
      {R"(["z",1,true,4])", "invalid length 4, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {"null", "invalid type: null, expected struct Probe"},
      {R"("Probe")", "invalid type: string \"Probe\", expected struct Probe"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_probe(value_of(c.text))), c.error) << c.text;
}

}  // namespace
}  // namespace velm::json
