/*
 * Drives the main window: bringing it forward, deciding what a close means, and reporting to the
 * engine whether it is on screen. Window calls return results that are logged rather than thrown,
 * so one failed step does not block the next. Work from other threads reaches the UI thread
 * through run_on_ui or a posted task. The watch coroutine polls visibility that way and passes on
 * changes only.
 */
#include "velm/desktop/windows.h"

#include <algorithm>
#include <variant>

#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-commands/tray.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-runtime/oneshot.h"
#include "velm/velm-runtime/wait.h"

namespace velm::desktop {

namespace {

// The tray icon that can bring the main window back.
constexpr std::string_view tray_icon = "main";

spdlog::logger& windows_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::windows");
  return *log;
}

// Whether some meeting's lines wait for the store to take them: the
// meeting-held alert is up while they do.
bool meeting_held(commands::AppHandle& app) {
  // Without an engine there are no alerts to read, so the answer is false and a close is not held
  // up.
  const auto engine = app.managed().get<engine::Engine>();
  if (!engine) return false;
  return std::ranges::any_of(engine->active_alerts(), [](const Alert& alert) {
    return std::holds_alternative<notice::MeetingHeld>(alert.kind);
  });
}

}  // namespace

// The operation name becomes the message, so "show main" is logged as "show main failed"; success
// logs nothing.
void log_window_failure(std::string_view operation, const WindowResult& result) {
  if (result) return;
  const std::string message = std::string(operation) + " failed";
  velm::log::warn(windows_log(), message, velm::log::kv("error", result.error()));
}

// Shows before unminimizing and focusing, and navigates last. Each step runs even when an earlier
// one failed. A missing main window makes the whole call do nothing, including the navigation.
void focus_main_window(Shell& shell, const std::optional<std::string>& route) {
  if (!shell.has_window(main_label)) return;
  log_window_failure("show main", shell.show(main_label));
  log_window_failure("unminimize main", shell.unminimize(main_label));
  log_window_failure("focus main", shell.focus(main_label));
  if (route) log_window_failure("navigate", emit_navigate(shell, *route));
}

// The payload is the route alone as a JSON string, not an object, and it goes to every window.
WindowResult emit_navigate(Shell& shell, std::string_view route) {
  std::string payload;
  json::append_string(payload, route);
  return shell.emit(std::nullopt, "app:navigate", payload);
}

// The two queries fail in opposite directions: unknown visibility counts as not shown, while an
// unknown minimized state counts as not minimized.
bool main_window_shown(const Shell& shell) {
  if (!shell.has_window(main_label)) return false;
  const auto visible = shell.is_visible(main_label);
  if (!visible || !*visible) return false;
  const auto minimized = shell.is_minimized(main_label);
  return !minimized || !*minimized;
}

// Returns true when the close has been dealt with and the window must stay open; other windows get
// false and close normally. With a tray icon the main window is just hidden. Without one nothing
// could bring it back, so closing also quits.
bool hide_main_window_on_close(Shell& shell, commands::AppHandle& app, std::string_view label) {
  if (label != main_label) return false;
  const bool quitting = !app.tray().has_icon(tray_icon);
  if (quitting && meeting_held(app)) {
    // Closing is quitting here: ask first, as the tray's quit does, since
    // the held meeting is not in Meetings until a later start writes it.
    app.focus_main_window("/quit");
    // Returning before the hide keeps the window up to show the quit page.
    return true;
  }
  (void)shell.hide(main_label);  // a failed hide leaves the window as it is, unlogged
  if (quitting) {
    velm::log::info(windows_log(), "main window closed without a tray: quitting");
    app.request_exit(0);
  }
  return true;
}

// On the UI thread the task has finished when this returns; from elsewhere it is only queued, and
// false means the shell refused it. Callers must not rely on either timing.
bool run_on_ui(Shell& shell, std::move_only_function<void()> task) {
  if (shell.on_ui_thread()) {
    task();
    return true;
  }
  return shell.post(std::move(task));
}

namespace {

runtime::Async<void> main_window_watch(Shell& shell, std::shared_ptr<commands::AppHandle> app) {
  // Starts empty so that the first answer, even false, differs from it and is reported.
  std::optional<bool> last;
  for (;;) {
    runtime::Async<void> pause = runtime::sleep_for(std::chrono::milliseconds(500));
    co_await std::move(pause);
    auto [sender, receiver] = runtime::oneshot<bool>();
    auto ask = [&shell, sender = std::move(sender)]() mutable { std::move(sender).send(main_window_shown(shell)); };
    // A refused post means the shell takes no more tasks, so the watch ends here instead of
    // polling on.
    if (!shell.post(std::move(ask))) co_return;
    const std::optional<bool> shown = co_await receiver.recv();
    // No answer says nothing about the window, so it leaves the last known state untouched.
    if (!shown || shown == last) continue;
    last = shown;
    if (auto engine = app->managed().get<engine::Engine>()) engine->set_main_window_shown(*shown);
  }
}

}  // namespace

// The coroutine shares ownership of the app but holds the shell by reference, so the shell must
// outlive the watch.
void spawn_main_window_watch(Shell& shell, const std::shared_ptr<commands::AppHandle>& app) {
  app->runtime().spawn(main_window_watch(shell, app));
}

}  // namespace velm::desktop
