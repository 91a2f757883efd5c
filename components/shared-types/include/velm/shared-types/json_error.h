// The result type of every typed JSON reader, light enough for any header.
//
// Usage: a reader declared as
//   velm::json::ReadResult<Language> deserialize_language(const boost::json::value& v);
// returns the value or a `ReadError` whose `message` is the text shown to
// the caller ("missing field `mine`"). Declare readers with
// <boost/json/fwd.hpp>; define them with json_read.h.
#pragma once

#include <expected>
#include <string>

namespace velm::json {

// A read failure; `message` is the text shown to the caller.
struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

}  // namespace velm::json
