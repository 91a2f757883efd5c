/*
 * Connects the small shared enums to JSON. A writer puts the enum's text under a key of an object
 * that the caller has open, and a reader passes the value and the enum's text table to
 * json::read_enum. The notice, session and settings code builds its records from these functions.
 */
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/permission_kind.h"
#include "velm/shared-types/provider_kind.h"
#include "velm/shared-types/region.h"
#include "velm/shared-types/stream_side.h"

namespace velm {

void write_stream_side_field(json::ObjectWriter& object, std::string_view key, StreamSide side) {
  object.string(key, fmt_stream_side(side));
}

json::ReadResult<StreamSide> deserialize_stream_side(const boost::json::value& v) {
  return json::read_enum<StreamSide>(v, kStreamSideTexts);
}

void write_provider_kind_field(json::ObjectWriter& object, std::string_view key, ProviderKind kind) {
  object.string(key, fmt_provider_kind(kind));
}

// An empty optional still writes the key, with null as its value.
void write_optional_provider_kind_field(json::ObjectWriter& object, std::string_view key,
                                        std::optional<ProviderKind> kind) {
  if (kind) {
    write_provider_kind_field(object, key, *kind);
  } else {
    object.null(key);
  }
}

json::ReadResult<ProviderKind> deserialize_credential_provider(const boost::json::value& v) {
  return json::read_enum<ProviderKind>(v, kProviderKindTexts);
}

// The key is fixed here and must stay the one that deserialize_settings looks up.
void write_region_field(json::ObjectWriter& object, Region region) {
  object.string("region", region_text(region));
}

json::ReadResult<Region> deserialize_region(const boost::json::value& v) {
  return json::read_enum<Region>(v, kRegionTexts);
}

json::ReadResult<PermissionKind> deserialize_permission_kind(const boost::json::value& v) {
  return json::read_enum<PermissionKind>(v, kPermissionKindTexts);
}

}  // namespace velm
