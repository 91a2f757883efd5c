// The meeting apps the program recognises, the rules that find the app a
// process belongs to and the topmost process of that app, and the scan that
// tells which of them run, record (are in a call) or play sound.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velm/velm-platform/device_world.h"
#include "velm/velm-platform/process_table.h"

namespace velm::platform {

struct KnownApp {
  std::string_view bundle_id;                   // the app's key across platforms, e.g. "us.zoom.xos"
  std::string_view name;                        // display name
  std::span<const std::string_view> binaries;   // Linux executable names, lower-case
  std::span<const std::string_view> app_names;  // application names its sound streams carry, lower-case
  bool is_browser = false;
};

// The table, in tie-break order of the scan.
std::span<const KnownApp> known_apps();
// The row whose executable names hold `exe` after ASCII lower-casing.
const KnownApp* app_for_exe(std::string_view exe);
// The row whose bundle id equals `bundle_id` without ASCII case.
const KnownApp* app_for_bundle_id(std::string_view bundle_id);
// A stream's app by its executable or application name, for streams whose
// process the table does not hold (sandboxed clients).
const KnownApp* app_for_stream(const AppStream& stream);

// The parent of pid when it is known, not 0, not pid itself, and in the table.
std::optional<std::uint32_t> parent_of(const ProcessTable& table, std::uint32_t pid);

struct MeetingRoot {
  const KnownApp* app = nullptr;
  std::uint32_t pid = 0;  // the topmost process of that app above the process
};
// The known app that pid or one of its nearest 63 ancestors runs, and the
// topmost process of the same app above it (a browser's audio plays from a
// child of the browser).
std::optional<MeetingRoot> meeting_root(const ProcessTable& table, std::uint32_t pid);

struct ScannedApp {
  const KnownApp* app = nullptr;
  std::uint32_t pid = 0;         // the chosen top process: in a call first, then playing, then lowest
  bool in_call = false;          // some tree of the app records
  bool producing_audio = false;  // some tree of the app plays
};
// The known apps that run now, those in a call first, then those that play,
// then in table order.
std::vector<ScannedApp> scan_meeting_apps(const ProcessTable& table, std::span<const AppStream> streams);

}  // namespace velm::platform
