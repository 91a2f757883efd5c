// The operating-system permissions the program asks about. The JSON texts
// ("microphone", "systemAudio") differ from the display texts
// ("Microphone", "SystemAudio"), which alert ids and audio errors show.
//
// Usage:
//   velm::permission_kind_text(kind);     // "systemAudio" (JSON)
//   velm::fmt_permission_kind(kind);      // "SystemAudio" (display)
//   auto kind = velm::deserialize_permission_kind(value);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"

namespace velm {

enum class PermissionKind : std::uint8_t { microphone, system_audio };

inline constexpr std::array<std::string_view, 2> kPermissionKindTexts = {"microphone", "systemAudio"};
inline constexpr std::array<std::string_view, 2> kPermissionKindDisplayTexts = {"Microphone",
                                                                                "SystemAudio"};

constexpr std::string_view permission_kind_text(PermissionKind kind) {
  return kPermissionKindTexts[static_cast<std::size_t>(kind)];
}

constexpr std::string_view fmt_permission_kind(PermissionKind kind) {
  return kPermissionKindDisplayTexts[static_cast<std::size_t>(kind)];
}

// The JSON text only; the display texts are refused.
json::ReadResult<PermissionKind> deserialize_permission_kind(const boost::json::value& v);

}  // namespace velm
