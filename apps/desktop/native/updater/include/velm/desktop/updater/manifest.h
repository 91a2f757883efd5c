// The update endpoint's answer: which version is offered, with its notes,
// date, mandatory flag, and this platform's package and signature.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velm/velm-commands/updater.h"

namespace velm::desktop::updater {

// The platform key of this build's packages.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// Reads a 200 answer's body. None: the manifest has no package for
// `platform`, or its version is not newer than `current_version`.
std::expected<std::optional<commands::UpdateOffer>, std::string> read_update_manifest(
    std::string_view body, std::string_view platform, std::string_view current_version);

// An RFC 3339 date-time in its short form (UTC as "Z", fractional seconds
// without trailing zeros and only when not zero); none when `text` is not one.
std::optional<std::string> normalize_rfc3339(std::string_view text);

}  // namespace velm::desktop::updater
