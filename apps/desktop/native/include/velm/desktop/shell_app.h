// The commands' application handle on the window shell. Window work is
// carried to the UI thread; everything else answers on the caller's thread.
#pragma once

#include <memory>

#include "velm/desktop/shell.h"
#include "velm/velm-commands/app_handle.h"

namespace velm::platform {
class Opener;
}

namespace velm::desktop {

struct ShellAppParts {
  Shell* shell;
  runtime::Runtime* runtime;
  std::shared_ptr<platform::Opener> opener;
  commands::GlobalShortcutLayer* shortcuts;
  commands::TrayLayer* tray;
};

class ShellApp final : public commands::AppHandle {
 public:
  explicit ShellApp(ShellAppParts parts) : parts_(std::move(parts)) {}

  void focus_main_window(std::optional<std::string> route) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_sound_settings(platform::SoundSettingsPage page) override;
  void request_exit(int code) override;
  void emit_to_all(std::string_view event, std::string payload_json) override;
  commands::GlobalShortcutLayer& global_shortcuts() override { return *parts_.shortcuts; }
  commands::HotkeyState& hotkeys() override { return hotkeys_; }
  commands::TrayLayer& tray() override { return *parts_.tray; }
  runtime::Runtime& runtime() override { return *parts_.runtime; }
  // Makes the virtual microphone in this process: on this desktop it is a
  // user-level device of the sound server, so nothing runs elevated.
  std::expected<int, std::string> run_virtual_mic_setup() override;

  Shell& shell() { return *parts_.shell; }

 private:
  ShellAppParts parts_;
  commands::HotkeyState hotkeys_;
};

// The layers of a desktop that has no tray or no global shortcuts: every
// call fails with a text saying so, which the callers log.
class UnavailableShortcuts final : public commands::GlobalShortcutLayer {
 public:
  std::expected<void, std::string> register_shortcut(const commands::Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const commands::Shortcut& shortcut) override;
};

class UnavailableTray final : public commands::TrayLayer {
 public:
  std::expected<std::unique_ptr<commands::NativeMenu>, std::string> build_menu(
      const std::vector<commands::TrayMenuItem>& items) override;
  std::expected<void, std::string> update_menu(commands::NativeMenu& menu,
                                               const std::vector<commands::TrayMenuItem>& items) override;
  bool has_icon(std::string_view icon_id) override;
  std::expected<void, std::string> set_icon_menu(std::string_view icon_id, commands::NativeMenu& menu) override;
};

}  // namespace velm::desktop
