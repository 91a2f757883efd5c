// Typed JSON readers with the program's fixed error texts.
//
// Include this header in the .cpp files that read records, not in widely
// included headers (it pulls in Boost.JSON's value).
//
// Usage:
//   auto value = velm::json::parse(text);          // repeated keys: the last wins
//   auto value = velm::json::parse_strict(text);   // repeated keys refused
//   if (!value) return std::unexpected(value.error());
//
//   Record r = ...defaults of the optional and defaulted fields...;
//   using velm::json::field;
//   auto ok = velm::json::read_record(*value, "Record", {
//       field<velm::json::read_string>("id", r.id),
//       field<velm::json::read_bool>("spoken", r.spoken, velm::json::Presence::defaulted),
//       field<velm::json::optional_of<velm::json::read_u64>>("endMs", r.end_ms,
//                                                           velm::json::Presence::optional),
//   });
//
// Reading rules: the value is an object (keys exact, unknown keys skipped,
// members visited in the byte order of their keys, the first error wins,
// then the first missing required field in field order) or an array of the
// values in field order. Error texts follow the JSON reader's usual forms:
//   missing field `key`
//   duplicate field `key`
//   unknown variant `x`, expected one of `a`, `b`
//   invalid type: <found>, expected <what>
//   invalid value: <found>, expected <what>
//   invalid length <n>, expected <what>
#pragma once

#include <boost/json/value.hpp>

#include "velm/shared-types/json_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velm::json {

// Parses one JSON text with only white space around it. A key given twice
// in an object keeps its last value.
ReadResult<boost::json::value> parse(std::string_view text);
// As `parse`, but a key given twice in one object fails with
// "duplicate field `key`". For records read straight from stored text.
ReadResult<boost::json::value> parse_strict(std::string_view text);

// What was found, as the error texts name it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const boost::json::value& found);

ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> accepted);
ReadError invalid_type(const boost::json::value& found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);

ReadResult<bool> read_bool(const boost::json::value& v);
ReadResult<std::string> read_string(const boost::json::value& v);
// Integers take only JSON numbers without fraction or exponent, in range.
ReadResult<std::uint8_t> read_u8(const boost::json::value& v);
ReadResult<std::uint32_t> read_u32(const boost::json::value& v);
ReadResult<std::uint64_t> read_u64(const boost::json::value& v);
ReadResult<std::int64_t> read_i64(const boost::json::value& v);
// Any JSON number, rounded to the nearest float; a number beyond the float
// range fails as an invalid value (it would be written back as null).
ReadResult<float> read_f32(const boost::json::value& v);
// Any JSON number; a number beyond the double range fails.
ReadResult<double> read_f64(const boost::json::value& v);

// An enumeration value: a string equal to one of `names`, or an object with
// exactly one member whose key is one of `names` and whose value is null.
// Result: the index of the name.
ReadResult<std::size_t> read_enum_index(const boost::json::value& v,
                                        std::span<const std::string_view> names);

template <class E, std::size_t N>
ReadResult<E> read_enum(const boost::json::value& v, const std::array<std::string_view, N>& names) {
  auto index = read_enum_index(v, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// null reads as absent; anything else goes to Reader.
template <auto Reader>
auto optional_of(const boost::json::value& v)
    -> ReadResult<std::optional<typename decltype(Reader(v))::value_type>> {
  if (v.is_null()) return std::nullopt;
  auto r = Reader(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional(std::move(*r));
}

// How a record field behaves when its key is absent.
enum class Presence : std::uint8_t {
  required,   // absent: "missing field"; needed in the array form
  optional,   // absent: keeps its preset (none); needed in the array form
  defaulted,  // absent: keeps its preset default; may end the array form early
};

// One field of a record: its key, presence and where its value goes.
struct Field {
  std::string_view key;
  Presence presence;
  void* target;
  ReadStatus (*read)(void* target, const boost::json::value& v);
};

// Binds `Reader` (a function `ReadResult<T>(const value&)`) to `target`.
template <auto Reader, class T>
Field field(std::string_view key, T& target, Presence presence = Presence::required) {
  return Field{key, presence, &target, [](void* t, const boost::json::value& v) -> ReadStatus {
                 auto r = Reader(v);
                 if (!r) return std::unexpected(std::move(r.error()));
                 *static_cast<T*>(t) = std::move(*r);
                 return {};
               }};
}

// Reads the record named `record` ("Settings") field by field into the
// targets. Errors name "struct <record>" and, for the array form,
// "struct <record> with <n> elements".
ReadStatus read_record(const boost::json::value& v, std::string_view record,
                       std::initializer_list<Field> fields);

}  // namespace velm::json
