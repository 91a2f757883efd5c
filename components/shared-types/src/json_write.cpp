#include "velm/shared-types/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velm::json {
namespace {

// 0: copy unchanged; 'u': \u00xx; otherwise the letter after the backslash.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Appends at most `max` bytes that `write(dest)` puts at `dest`, returning
// the end of what it wrote. The capacity grows geometrically, so a reused
// buffer stops allocating once it has held its largest record.
template <class Write>
inline void append_with(std::string& out, std::size_t max, Write write) {
  const std::size_t old = out.size();
  if (out.capacity() - old < max) out.reserve(std::max(old + max, 2 * out.capacity()));
  out.resize_and_overwrite(old + max, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(write(base + old) - base);
  });
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Whether any of 8 bytes is below 0x20, a quote or a backslash.
constexpr bool needs_escape(std::uint64_t x) {
  return (((x - 0x20 * kOnes) & ~x & kHighs) | has_zero_byte(x ^ ('"' * kOnes)) |
          has_zero_byte(x ^ ('\\' * kOnes))) != 0;
}

// Writes `text` escaped (without quotes); needs 6 bytes per input byte.
char* escape_into(char* w, const char* p, const char* end) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (needs_escape(x)) break;
      std::memcpy(w, p, 8);
      w += 8;
      p += 8;
    }
    if (p == end) break;
    auto byte = static_cast<unsigned char>(*p++);
    char code = kEscape[byte];
    if (code == 0) {
      *w++ = static_cast<char>(byte);
    } else if (code == 'u') {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      std::memcpy(w, escape, sizeof escape);
      w += sizeof escape;
    } else {
      *w++ = '\\';
      *w++ = code;
    }
  }
  return w;
}

char* quoted_into(char* w, std::string_view text) {
  *w++ = '"';
  w = escape_into(w, text.data(), text.data() + text.size());
  *w++ = '"';
  return w;
}

// Lays out a shortest scientific form from std::to_chars ("-d.ddde-xx") by
// our rules. `low` and `high` bound the exponents written plainly. Digits
// move in fixed 24-byte copies: a float has at most 17 digits, and the
// caller's room (48 bytes) covers the overshoot.
char* float_layout_into(char* w, const char* begin, const char* end, int low, int high) {
  if (*begin == '-') *w++ = *begin++;
  // The exponent closes the text: 'e', a sign, two or three digits.
  const char* e = end - 3;
  int exponent = (e[1] - '0') * 10 + (e[2] - '0');
  if (*e != '+' && *e != '-') {
    exponent += (*e - '0') * 100;
    --e;
  }
  if (*e == '-') exponent = -exponent;
  const std::size_t count = begin[1] == '.' ? static_cast<std::size_t>(e - 1 - begin) - 1 : 1;
  // The digits without the point.
  char digits[48] = {};
  digits[0] = begin[0];
  std::memcpy(digits + 1, begin + 2, 24);

  if (exponent < low || exponent > high) {
    *w++ = digits[0];
    if (count > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, 24);
      w += count - 1;
    }
    *w++ = 'e';
    *w++ = exponent < 0 ? '-' : '+';
    return std::to_chars(w, w + 4, exponent < 0 ? -exponent : exponent).ptr;
  }
  if (exponent < 0) {
    std::memcpy(w, "0.00000", 8);  // at most five zeros after the point
    w += 1 - exponent;
    std::memcpy(w, digits, 24);
    return w + count;
  }
  auto whole = static_cast<std::size_t>(exponent) + 1;
  if (count <= whole) {
    std::memcpy(w, digits, 24);
    w += count;
    for (std::size_t i = count; i < whole; ++i) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
    return w;
  }
  std::memcpy(w, digits, 24);
  w += whole;
  *w++ = '.';
  std::memcpy(w, digits + whole, 24);
  return w + (count - whole);
}

template <class Float>
void append_float(std::string& out, Float value, int low, int high) {
  if (!std::isfinite(value)) {
    append_null(out);
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  char buf[48] = {};
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // The longest text is 24 bytes; the layout's fixed copies need up to 48.
  append_with(out, 48, [&](char* w) { return float_layout_into(w, buf, result.ptr, low, high); });
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  append_with(out, 6 * text.size() + 2, [&](char* w) { return quoted_into(w, text); });
}

void append_f32(std::string& out, float value) { append_float(out, value, -6, 12); }
void append_f64(std::string& out, double value) { append_float(out, value, -5, 15); }

void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }
void append_null(std::string& out) { out.append("null"); }

ObjectWriter::ObjectWriter(std::string& out) : out_(&out) { out.push_back('{'); }

std::string& ObjectWriter::key(std::string_view key) {
  const bool comma = has_fields_;
  has_fields_ = true;
  append_with(*out_, 6 * key.size() + 4, [&](char* w) {
    *w = ',';
    w = quoted_into(w + (comma ? 1 : 0), key);
    *w++ = ':';
    return w;
  });
  return *out_;
}

void ObjectWriter::string(std::string_view k, std::string_view value) { append_string(key(k), value); }
void ObjectWriter::boolean(std::string_view k, bool value) { append_bool(key(k), value); }
void ObjectWriter::u64(std::string_view k, std::uint64_t value) { append_u64(key(k), value); }
void ObjectWriter::i64(std::string_view k, std::int64_t value) { append_i64(key(k), value); }
void ObjectWriter::f32(std::string_view k, float value) { append_f32(key(k), value); }
void ObjectWriter::f64(std::string_view k, double value) { append_f64(key(k), value); }
void ObjectWriter::null(std::string_view k) { append_null(key(k)); }

void ObjectWriter::optional_string(std::string_view k, const std::optional<std::string>& value) {
  if (value) {
    string(k, *value);
  } else {
    null(k);
  }
}

void ObjectWriter::optional_bool(std::string_view k, std::optional<bool> value) {
  if (value) {
    boolean(k, *value);
  } else {
    null(k);
  }
}

void ObjectWriter::optional_u64(std::string_view k, std::optional<std::uint64_t> value) {
  if (value) {
    u64(k, *value);
  } else {
    null(k);
  }
}

void ObjectWriter::optional_i64(std::string_view k, std::optional<std::int64_t> value) {
  if (value) {
    i64(k, *value);
  } else {
    null(k);
  }
}

ObjectWriter ObjectWriter::object(std::string_view k) { return ObjectWriter(key(k)); }

void ObjectWriter::close() { out_->push_back('}'); }

ArrayWriter::ArrayWriter(std::string& out) : out_(&out) { out.push_back('['); }

std::string& ArrayWriter::item() {
  if (has_items_) out_->push_back(',');
  has_items_ = true;
  return *out_;
}

ObjectWriter ArrayWriter::object() { return ObjectWriter(item()); }

void ArrayWriter::close() { out_->push_back(']'); }

}  // namespace velm::json
