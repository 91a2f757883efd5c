// The user's service region: "auto" (the default), "global", "china".
//
// Usage:
//   velm::write_region_field(obj, region);    // "region":"auto"
//   auto region = velm::deserialize_region(value);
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

enum class Region : std::uint8_t { auto_, global, china };

inline constexpr std::array<std::string_view, 3> kRegionTexts = {"auto", "global", "china"};

constexpr std::string_view region_text(Region region) {
  return kRegionTexts[static_cast<std::size_t>(region)];
}

// Appends the field "region".
void write_region_field(json::ObjectWriter& object, Region region);
json::ReadResult<Region> deserialize_region(const boost::json::value& v);

}  // namespace velm
