// The main window: bringing it to the front on a route, keeping it alive
// when the user closes it (or quitting without a tray to bring it back), and
// telling the engine whether it is on screen.
// Every function here but spawn_main_window_watch runs on the UI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velm/desktop/shell.h"

namespace velm::commands {
class AppHandle;
}

namespace velm::desktop {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view overlay_label = "overlay";

// A failed window call: one warn line "<operation> failed" with `error`.
void log_window_failure(std::string_view operation, const WindowResult& result);

// Shows, unminimizes and focuses "main" and, with a route, sends
// "app:navigate"; a missing window drops the route silently.
void focus_main_window(Shell& shell, const std::optional<std::string>& route);

// "app:navigate" with the route as a JSON string, to every window.
WindowResult emit_navigate(Shell& shell, std::string_view route);

// Whether "main" is on screen: it exists, is visible and is not minimized
// (a failed minimized query counts as not minimized).
bool main_window_shown(const Shell& shell);

// The close handler (true: the window is kept). A close of "main" hides it
// while the tray icon can bring it back; without a tray host nothing could,
// so the close quits the program as the tray's Quit does.
bool hide_main_window_on_close(Shell& shell, commands::AppHandle& app, std::string_view label);

// Runs `task` now when called on the UI thread, else posts it; false when
// the loop is gone and the task was dropped.
bool run_on_ui(Shell& shell, std::move_only_function<void()> task);

// Every 500 ms (on the runtime's clock) asks the UI thread whether "main"
// is shown and tells the engine of each change; ends once the loop refuses
// work.
void spawn_main_window_watch(Shell& shell, const std::shared_ptr<commands::AppHandle>& app);

}  // namespace velm::desktop
