// Compact JSON writing into a caller-owned std::string.
//
// Usage:
//   std::string out;                       // reuse it: clear() keeps the capacity
//   velm::json::ObjectWriter obj(out);     // appends '{'
//   obj.string("id", id);                  // ,"id":"..." (comma only after the first field)
//   obj.optional_u64("endMs", end_ms);     // the number, or null
//   velm::json::ObjectWriter inner = obj.object("overlay");
//   inner.f32("fontScale", 1.0f);          // 1.0
//   inner.close();                         // '}'
//   obj.close();
//
// Rules every serializer of the program follows: no white space anywhere,
// members in the record's field order, absent optional values and non-finite
// numbers as null, strings escaped by the fixed table of `append_string`.
// Writing into memory cannot fail, so the writers return nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velm::json {

// Appends `text` as a JSON string: '"' and '\' escaped with a backslash;
// 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r; other bytes below 0x20 as
// \u00xx (lower-case hex); every other byte ('/', 0x7F, UTF-8) unchanged.
void append_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same 32-bit float; whole numbers get
// ".0", negative zero is "-0.0"; plain notation for decimal exponents -6..12,
// otherwise d.ddde±x ("1e-7", "1e+13"); NaN and infinities as null.
void append_f32(std::string& out, float value);
// Same rules for doubles, plain notation for decimal exponents -5..15.
void append_f64(std::string& out, double value);

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);
void append_bool(std::string& out, bool value);
void append_null(std::string& out);

// Writes the members of one JSON object. Copying is disabled: a writer and
// the nested writers it hands out share the caller's string.
class ObjectWriter {
 public:
  // Appends '{'.
  explicit ObjectWriter(std::string& out);
  ObjectWriter(ObjectWriter&& other) noexcept = default;
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Appends the separator and "key": and returns the text for the value.
  // Use it for values that have a writer of their own.
  std::string& key(std::string_view key);

  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  void u64(std::string_view key, std::uint64_t value);
  void i64(std::string_view key, std::int64_t value);
  void f32(std::string_view key, float value);
  void f64(std::string_view key, double value);
  void null(std::string_view key);

  void optional_string(std::string_view key, const std::optional<std::string>& value);
  void optional_bool(std::string_view key, std::optional<bool> value);
  void optional_u64(std::string_view key, std::optional<std::uint64_t> value);
  void optional_i64(std::string_view key, std::optional<std::int64_t> value);

  // Opens a nested object as the value of `key`; close it before writing
  // the next field of this object.
  ObjectWriter object(std::string_view key);

  // Appends '}'. The writer must not be used afterwards.
  void close();

  // Whether a field has been written (the next one gets a comma).
  [[nodiscard]] bool has_fields() const { return has_fields_; }
  [[nodiscard]] std::string& out() { return *out_; }

 private:
  std::string* out_;
  bool has_fields_ = false;
};

// Writes the items of one JSON array.
class ArrayWriter {
 public:
  // Appends '['.
  explicit ArrayWriter(std::string& out);
  ArrayWriter(ArrayWriter&& other) noexcept = default;
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  // Appends the separator and returns the text for the next item.
  std::string& item();
  // Opens an object as the next item; close it before the next item.
  ObjectWriter object();
  // Appends ']'.
  void close();

 private:
  std::string* out_;
  bool has_items_ = false;
};

}  // namespace velm::json
