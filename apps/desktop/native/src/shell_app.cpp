/*
 * Carries out the app's requests to the desktop: window focus and events go through run_on_ui,
 * while links and sound settings go straight to the opener. The shortcut and tray classes stand in
 * where the desktop offers neither, and answer with a fixed error text instead of doing anything.
 */
#include "velm/desktop/shell_app.h"

#include "velm/desktop/windows.h"
#include "velm/shared-types/log.h"
#include "velm/velm-platform/opener.h"
#include "velm/velm-platform/virtual_mic_setup.h"

namespace velm::desktop {

void ShellApp::focus_main_window(std::optional<std::string> route) {
  // The lambda owns the route but holds a bare this, so the ShellApp must still be alive whenever
  // it runs.
  run_on_ui(shell(), [this, route = std::move(route)] { desktop::focus_main_window(shell(), route); });
}

std::expected<void, std::string> ShellApp::open_url(std::string_view url) { return parts_.opener->open_url(url); }

std::expected<void, std::string> ShellApp::open_sound_settings(platform::SoundSettingsPage page) {
  return parts_.opener->open_sound_settings(page);
}

void ShellApp::request_exit(int code) { shell().request_exit(code); }

std::expected<int, std::string> ShellApp::run_virtual_mic_setup() { return platform::run_virtual_mic_setup(); }

void ShellApp::emit_to_all(std::string_view event, std::string payload_json) {
  // The event name is copied because the view's text belongs to the caller and may be gone by the
  // time the lambda runs.
  run_on_ui(shell(), [this, event = std::string(event), payload = std::move(payload_json)] {
    // The caller gets no result from this method, so a failed emit shows up only in the log.
    if (auto sent = shell().emit(std::nullopt, event, payload); !sent) {
      static const auto log = velm::log::logger("velm_desktop_lib");
      velm::log::warn(*log, "emit failed", velm::log::kv("event", event), velm::log::kv("error", sent.error()));
    }
  });
}

namespace {
constexpr std::string_view no_shortcuts = "global shortcuts are not available on this desktop";
constexpr std::string_view no_tray = "the tray is not available on this desktop";
}  // namespace

std::expected<void, std::string> UnavailableShortcuts::register_shortcut(const commands::Shortcut&) {
  return std::unexpected(std::string(no_shortcuts));
}

std::expected<void, std::string> UnavailableShortcuts::unregister_shortcut(const commands::Shortcut&) {
  return std::unexpected(std::string(no_shortcuts));
}

std::expected<std::unique_ptr<commands::NativeMenu>, std::string> UnavailableTray::build_menu(
    const std::vector<commands::TrayMenuItem>&) {
  return std::unexpected(std::string(no_tray));
}

std::expected<void, std::string> UnavailableTray::update_menu(commands::NativeMenu&,
                                                              const std::vector<commands::TrayMenuItem>&) {
  return std::unexpected(std::string(no_tray));
}

// With no icon ever present, a caller that asks first can skip set_icon_menu, which would only
// return the error.
bool UnavailableTray::has_icon(std::string_view) { return false; }

std::expected<void, std::string> UnavailableTray::set_icon_menu(std::string_view, commands::NativeMenu&) {
  return std::unexpected(std::string(no_tray));
}

}  // namespace velm::desktop
