// The two translated streams: "them" (the meeting app's audio) and "me"
// (the microphone). JSON text and display text are the same.
//
// Usage:
//   velm::write_stream_side_field(obj, "stream", side);   // "stream":"me"
//   velm::fmt_stream_side(side);                          // "me" (ids, log fields)
//   auto side = velm::deserialize_stream_side(value);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"

namespace velm::json {
class ObjectWriter;
}

namespace velm {

enum class StreamSide : std::uint8_t { them, me };

inline constexpr std::array<std::string_view, 2> kStreamSideTexts = {"them", "me"};

// The display text, exactly "them" or "me" (no width or fill).
constexpr std::string_view fmt_stream_side(StreamSide side) {
  return kStreamSideTexts[static_cast<std::size_t>(side)];
}

void write_stream_side_field(json::ObjectWriter& object, std::string_view key, StreamSide side);
// Exactly "them" or "me" (or the single-key map form).
json::ReadResult<StreamSide> deserialize_stream_side(const boost::json::value& v);

}  // namespace velm
