// What the commands ask of the desktop shell around them: the main window,
// the opener, the exit, window events, global shortcuts, the tray and the
// managed state. The desktop program implements it on GTK; tests use the
// recording FakeApp (velm/velm-commands/fake_app.h).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velm/velm-commands/managed.h"
#include "velm/velm-commands/shortcuts.h"
#include "velm/velm-commands/tray.h"
#include "velm/velm-platform/opener.h"

namespace velm::runtime {
class Runtime;
}

namespace velm::commands {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Shows, unminimizes and focuses the window "main" and, with a route,
  // sends it "app:navigate" {route}; failing steps are logged and skipped.
  virtual void focus_main_window(std::optional<std::string> route) = 0;
  // Opens a URL with the desktop's default handler for its scheme.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Opens the desktop's sound settings; fails when it has none.
  virtual std::expected<void, std::string> open_sound_settings(platform::SoundSettingsPage page) = 0;
  // Posts the exit to the event loop, which stops a running session first.
  virtual void request_exit(int code) = 0;
  // Sends a window event with its JSON payload to every window.
  virtual void emit_to_all(std::string_view event, std::string payload_json) = 0;

  // Runs the program's virtual-microphone set-up and waits for its end: its
  // exit code (0 created and listed, 3 created but not listed yet, any other
  // a failure), or why it could not run or its outcome is unknown. Blocks;
  // the commands call it on the blocking pool.
  virtual std::expected<int, std::string> run_virtual_mic_setup() = 0;

  virtual GlobalShortcutLayer& global_shortcuts() = 0;
  virtual HotkeyState& hotkeys() = 0;
  virtual TrayLayer& tray() = 0;
  // The async runtime that runs task commands and timers.
  virtual runtime::Runtime& runtime() = 0;

  ManagedState& managed() { return managed_; }

 private:
  ManagedState managed_;
};

}  // namespace velm::commands
