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

constexpr std::array path_default = {"resolve_directory"sv, "resolve"sv, "normalize"sv, "join"sv,
                                     "dirname"sv, "extname"sv, "basename"sv, "is_absolute"sv};
constexpr std::array event_default = {"listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv};
// Read-only queries and the maximize toggle: nothing that shows, hides,
// closes, focuses, moves or resizes a window.
constexpr std::array window_default = {
    "get_all_windows"sv, "scale_factor"sv, "inner_position"sv, "outer_position"sv,
    "inner_size"sv, "outer_size"sv, "is_fullscreen"sv, "is_minimized"sv, "is_maximized"sv,
    "is_focused"sv, "is_decorated"sv, "is_resizable"sv, "is_maximizable"sv, "is_minimizable"sv,
    "is_closable"sv, "is_visible"sv, "is_enabled"sv, "title"sv, "current_monitor"sv,
    "primary_monitor"sv, "monitor_from_point"sv, "available_monitors"sv, "cursor_position"sv,
    "theme"sv, "toggle_maximize"sv};
constexpr std::array webview_default = {"get_all_webviews"sv, "webview_position"sv,
                                        "webview_size"sv};
constexpr std::array app_default = {"version"sv, "name"sv, "shell_version"sv, "identifier"sv};
constexpr std::array image_default = {"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv,
                                      "size"sv};
constexpr std::array resources_default = {"close"sv};
constexpr std::array menu_default = {
    "new"sv, "append"sv, "prepend"sv, "insert"sv, "remove"sv, "remove_at"sv, "items"sv,
    "get"sv, "popup"sv, "create_default"sv, "set_as_app_menu"sv, "set_as_window_menu"sv,
    "text"sv, "set_text"sv, "is_enabled"sv, "set_enabled"sv, "set_accelerator"sv,
    "is_checked"sv, "set_checked"sv, "set_icon"sv};
constexpr std::array tray_default = {
    "new"sv, "get_by_id"sv, "remove_by_id"sv, "set_icon"sv, "set_menu"sv, "set_tooltip"sv,
    "set_title"sv, "set_visible"sv, "set_temp_dir_path"sv, "set_icon_as_template"sv,
    "set_show_menu_on_left_click"sv};
constexpr std::array hide_op = {"hide"sv};
constexpr std::array set_position_op = {"set_position"sv};
constexpr std::array set_size_op = {"set_size"sv};
constexpr std::array start_dragging_op = {"start_dragging"sv};

// The permission sets the capability may name. The plug-ins' sets are not
// here: no window of ours is ever granted any of them.
constexpr std::array<PermissionSet, 13> permission_sets = {{
    {"path.default", "path", path_default},
    {"event.default", "event", event_default},
    {"window.default", "window", window_default},
    {"webview.default", "webview", webview_default},
    {"app.default", "app", app_default},
    {"image.default", "image", image_default},
    {"resources.default", "resources", resources_default},
    {"menu.default", "menu", menu_default},
    {"tray.default", "tray", tray_default},
    {"window.hide", "window", hide_op},
    {"window.set_position", "window", set_position_op},
    {"window.set_size", "window", set_size_op},
    {"window.start_dragging", "window", start_dragging_op},
}};

constexpr std::array app_windows = {"main"sv, "overlay"sv, "tray"sv};
// The core default set stands for the nine areas' default sets.
constexpr std::array app_permissions = {
    "path.default"sv, "event.default"sv, "window.default"sv, "webview.default"sv,
    "app.default"sv, "image.default"sv, "resources.default"sv, "menu.default"sv,
    "tray.default"sv, "window.hide"sv, "window.set_position"sv,
    "window.set_size"sv, "window.start_dragging"sv};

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
