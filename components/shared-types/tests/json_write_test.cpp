/*
 * Checks the exact text that the JSON writers append to a string owned by the caller. Tables fix
 * the escapes and the number layouts, and random floats go through `append_f32`, `parse` and
 * `read_f32` to show that no bit is lost. Object and array writers nested in one another share a
 * single output string, so an inner writer is closed before its parent writes again.
 */
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/json_read.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>
#include <string>

namespace velm::json {
namespace {

std::string string_text(std::string_view in) {
  std::string out;
  append_string(out, in);
  return out;
}

TEST(JsonWriteTest, EscapesExactlyTheFixedTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"中文 é", "\"中文 é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.in), c.out) << c.out;
}

TEST(JsonWriteTest, FloatsUseShortestTextWithFixedLayout) {
  struct Case {
    float in;
    std::string_view out;
  };
  // Powers of ten from 1e-6 to 1e12 are written plainly, while 1e-7 and 1e13 take an exponent.
  // Whole numbers in plain layout keep `.0`. JSON has no NaN or infinity, so these become null.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.5f, "1.5"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {123456.7f, "123456.7"},
      {1e-6f, "0.000001"},
      {1.25e-5f, "0.0000125"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e20f, "1.5e+20"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f32(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriteTest, DoublesUseTheirOwnPlainRange) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Doubles change layout at other points than floats: 1e-5 and 1e15 are still plain, 1e-6 and
  // 1e16 are not.
  const Case cases[] = {
      {1e-5, "0.00001"},   {1e-6, "1e-6"},     {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},     {0.1, "0.1"},       {-1234.5678, "-1234.5678"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f64(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Significant digits of a decimal text (leading zeros and the exponent left out).
std::size_t significant_digits(std::string_view text) {
  auto e = text.find_first_of("eE");
  std::string mantissa(text.substr(0, e));
  std::erase(mantissa, '-');
  std::erase(mantissa, '.');
  // `0.0125` has become `00125` here: the first nonzero digit is at 2 and the last at 4, which
  // gives 3. Trailing zeros are left out too, and a zero value counts as 0 digits.
  auto first = mantissa.find_first_not_of('0');
  auto last = mantissa.find_last_not_of('0');
  return first == std::string::npos ? 0 : last - first + 1;
}

TEST(JsonWriteTest, RandomFloatsReadBackExactlyWithTheShortestDigits) {
  // The fixed seed repeats the same values on each run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    auto bits = static_cast<std::uint32_t>(rng());
    float value = std::bit_cast<float>(bits);
    // These are written as null and could not be read back.
    if (!std::isfinite(value)) continue;
    std::string text;
    append_f32(text, value);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    auto back = read_f32(*parsed);
    ASSERT_TRUE(back) << text;
    // Comparing bits also tells -0.0 from 0.0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), bits) << text;
    char shortest[64];
    // Without a precision, `to_chars` gives the shortest digits that read back exactly. It adds no
    // terminating zero, so the length comes from `end`.
    auto end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(shortest, end - shortest))) << text;
  }
}

TEST(JsonWriteTest, ObjectsAreCompactWithCommasOnlyBetweenFields) {
  std::string out;
  ObjectWriter obj(out);
  obj.string("id", "a");
  obj.optional_u64("endMs", std::nullopt);
  obj.optional_string("speaker", std::string("s1"));
  ObjectWriter inner = obj.object("inner");
  inner.boolean("on", true);
  inner.i64("n", -3);
  inner.close();
  // `key` writes the name and hands back the output string, where the array writer then puts the
  // value.
  std::string& items = obj.key("list");
  ArrayWriter array(items);
  append_u64(array.item(), 1);
  ObjectWriter item = array.object();
  item.null("x");
  item.close();
  array.close();
  obj.f32("f", 2.0f);
  obj.close();
  EXPECT_EQ(out, R"({"id":"a","endMs":null,"speaker":"s1","inner":{"on":true,"n":-3},"list":[1,{"x":null}],"f":2.0})");

  // Writers closed without content leave bare brackets, and two separate writers on one string put
  // no comma between them.
  std::string empty;
  ObjectWriter none(empty);
  none.close();
  ArrayWriter no_items(empty);
  no_items.close();
  EXPECT_EQ(empty, "{}[]");
}

}  // namespace
}  // namespace velm::json
