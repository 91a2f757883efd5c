// The two languages of a session: `mine` (the user's speech) and `theirs`
// (the meeting's). The "them" stream translates theirs -> mine, the "me"
// stream mine -> theirs.
//
// Usage:
//   velm::write_language_pair_field(obj, pair);   // "languages":{"mine":"zh","theirs":"en"}
//   velm::write_language_pair(out, pair);         // {"mine":"zh","theirs":"en"} (stored column)
//   auto pair = velm::deserialize_language_pair(value);
#pragma once

#include <string>

#include "velm/shared-types/language.h"
#include "velm/shared-types/stream_side.h"

namespace velm {

struct LanguagePair {
  Language mine = Language::zh;    // the user's language
  Language theirs = Language::en;  // the meeting's language
  friend bool operator==(const LanguagePair&, const LanguagePair&) = default;
};

// The direction of one stream: what it translates from and into.
struct Direction {
  Language from;
  Language into;
  friend bool operator==(const Direction&, const Direction&) = default;
};

// "them": theirs -> mine; "me": mine -> theirs.
constexpr Direction stream_direction(LanguagePair pair, StreamSide side) {
  return side == StreamSide::them ? Direction{pair.theirs, pair.mine} : Direction{pair.mine, pair.theirs};
}

// Appends the pair's object {"mine":..,"theirs":..}.
void write_language_pair(std::string& out, LanguagePair pair);
// Appends the field "languages" with the pair's object.
void write_language_pair_field(json::ObjectWriter& object, LanguagePair pair);

// Reads an object with "mine" and "theirs" (both required, any order,
// other keys skipped) or the array ["mine", "theirs"].
json::ReadResult<LanguagePair> deserialize_language_pair(const boost::json::value& v);

}  // namespace velm
