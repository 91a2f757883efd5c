// The main window, the tray menu and the front-end's own error lines.
#include "support.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/text.h"

namespace velm::commands {

namespace {

// Brings the main window forward, keeps the tray menu in step with the requested items, and logs
// the front-end's error lines, cut to this many characters.
constexpr std::size_t kUiLineChars = 1000;

Reply show_main_window(Call& call) {
  VELM_TAKE(route, call.optional_arg<json::read_string>("route"));
  call.app().focus_main_window(std::move(route));
  return reply_null();
}

Reply internal(std::string message) { return std::unexpected(reject(AppError{"internal", std::move(message)})); }

Reply set_tray_menu(Call& call) {
  VELM_TAKE(state, call.managed<TrayMenuState>("state"));
  VELM_TAKE(items, call.arg<deserialize_tray_menu>("request"));
  TrayLayer& tray = call.app().tray();
  // Held through the tray calls, so that two requests cannot mix their comparing and replacing of
  // the attached menu.
  std::lock_guard lock(state->mutex);
  if (state->attached && tray_items_equal(state->attached->items, items)) {
    if (auto updated = tray.update_menu(*state->attached->menu, items); !updated) return internal(updated.error());
    // Stored only after the update succeeded; on failure the old items remain recorded.
    state->attached->items = std::move(items);
    return reply_null();
  }
  auto menu = tray.build_menu(items);
  if (!menu) return internal(menu.error());
  if (!tray.has_icon("main")) {
    // With no icon to carry the menu, the record is dropped, so the next call builds a new one.
    state->attached.reset();
    return reply_null();
  }
  if (auto set = tray.set_icon_menu("main", **menu); !set) return internal(set.error());
  // Recorded once the icon has accepted the menu, so later calls update a menu that is really
  // attached.
  state->attached = TrayMenuState::Attached{std::move(items), std::move(*menu)};
  return reply_null();
}

Reply log_ui_error(Call& call) {
  VELM_TAKE(line, call.arg<json::read_string>("line"));
  // Testing the level first avoids cutting and copying a line that would not be logged.
  if (commands_log().should_log(spdlog::level::warn)) {
    velm::log::warn(commands_log(), "ui: " + std::string(text::first_chars(line, kUiLineChars)),
                    velm::log::kv("window", call.window()));
  }
  return reply_null();
}

}  // namespace

void register_window_commands(CommandTable& table) {
  table.in_place("show_main_window", show_main_window);
  table.in_place("set_tray_menu", set_tray_menu);
  table.in_place("log_ui_error", log_ui_error);
}

}  // namespace velm::commands
