#include "velm/desktop/capability.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace velm::desktop {
namespace {

// One permission set of the shell: an area and the operations it allows.
struct PermissionSet {
  std::string_view name;  // "window.default", "window.hide", ...
  std::string_view area;  // "window"
  std::span<const std::string_view> operations;
};

using namespace std::string_view_literals;

// Listening to the program's events; pages send none of their own.
constexpr std::array event_default = {"listen"sv, "unlisten"sv};
// Read-only queries and the maximize toggle: nothing that shows, hides,
// closes, focuses, moves or resizes a window.
constexpr std::array window_default = {
    "get_all_windows"sv, "scale_factor"sv, "inner_position"sv, "outer_position"sv,
    "inner_size"sv, "outer_size"sv, "is_fullscreen"sv, "is_minimized"sv, "is_maximized"sv,
    "is_focused"sv, "is_decorated"sv, "is_resizable"sv, "is_maximizable"sv, "is_minimizable"sv,
    "is_closable"sv, "is_visible"sv, "is_enabled"sv, "title"sv, "current_monitor"sv,
    "primary_monitor"sv, "monitor_from_point"sv, "available_monitors"sv, "cursor_position"sv,
    "theme"sv, "toggle_maximize"sv};
constexpr std::array hide_op = {"hide"sv};
constexpr std::array set_position_op = {"set_position"sv};
constexpr std::array set_size_op = {"set_size"sv};
constexpr std::array start_dragging_op = {"start_dragging"sv};

// The permission sets the capability may name: the shell's areas that the
// pages use. Its other areas (paths, menus, the tray, images, ...) have no
// operation a page could call, and the plug-ins' sets are granted to no
// window of ours.
constexpr std::array<PermissionSet, 6> permission_sets = {{
    {"event.default", "event", event_default},
    {"window.default", "window", window_default},
    {"window.hide", "window", hide_op},
    {"window.set_position", "window", set_position_op},
    {"window.set_size", "window", set_size_op},
    {"window.start_dragging", "window", start_dragging_op},
}};

constexpr std::array app_windows = {"main"sv, "overlay"sv, "tray"sv};
constexpr std::array app_permissions = {"event.default"sv, "window.default"sv, "window.hide"sv,
                                        "window.set_position"sv, "window.set_size"sv,
                                        "window.start_dragging"sv};

constexpr std::string_view shell_prefix = "shell:";

bool set_allows(std::string_view set_name, std::string_view area, std::string_view operation) {
  const auto set = std::ranges::find(permission_sets, set_name, &PermissionSet::name);
  return set != permission_sets.end() && set->area == area &&
         std::ranges::find(set->operations, operation) != set->operations.end();
}

bool grants(const Capability& capability, std::string_view window_label, bool local,
            std::string_view area, std::string_view operation) {
  if (capability.local_only && !local) return false;
  if (std::ranges::find(capability.windows, window_label) == capability.windows.end()) {
    return false;
  }
  return std::ranges::any_of(capability.permissions, [&](std::string_view set_name) {
    return set_allows(set_name, area, operation);
  });
}

}  // namespace

const Capability& app_capability() {
  static const Capability capability{
      "main-capability", "What the pages of the main, overlay and tray windows may ask of the shell",
      app_windows, true, app_permissions};
  return capability;
}

std::expected<CallRoute, CommandRefused> check_call(const Capability& capability,
                                                    std::string_view window_label, bool local,
                                                    std::string_view command) {
  if (!command.starts_with(shell_prefix)) return CallRoute::dispatcher;
  const std::string_view name = command.substr(shell_prefix.size());
  const std::size_t dot = name.find('.');
  if (dot != std::string_view::npos &&
      grants(capability, window_label, local, name.substr(0, dot), name.substr(dot + 1))) {
    return CallRoute::shell;
  }
  return std::unexpected(CommandRefused{fmt::format("{} not allowed", command)});
}

}  // namespace velm::desktop
