// A recording application handle for tests: it keeps every window, opener,
// exit, event, shortcut and tray request, and lets the test script what the
// desktop refuses.
//
//   auto app = std::make_shared<FakeApp>(runtime);
//   app->managed().manage(engine);
//   Dispatcher dispatcher(app);
//   ... app->focused() == {std::nullopt, "/settings"} ...
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velm/velm-commands/app_handle.h"

namespace velm::commands::testing {

class FakeShortcuts final : public GlobalShortcutLayer {
 public:
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;

  // A combination another program holds: registering it fails.
  void hold_elsewhere(const Shortcut& shortcut);
  std::vector<Shortcut> registered() const;
  int register_calls() const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<Shortcut> registered_;
  std::vector<Shortcut> held_elsewhere_;
  int register_calls_ = 0;
};

class FakeMenu final : public NativeMenu {
 public:
  explicit FakeMenu(std::vector<TrayMenuItem> items) : items(std::move(items)) {}
  std::vector<TrayMenuItem> items;  // as last built or updated
};

class FakeTray final : public TrayLayer {
 public:
  std::expected<std::unique_ptr<NativeMenu>, std::string> build_menu(const std::vector<TrayMenuItem>& items) override;
  std::expected<void, std::string> update_menu(NativeMenu& menu, const std::vector<TrayMenuItem>& items) override;
  bool has_icon(std::string_view icon_id) override;
  std::expected<void, std::string> set_icon_menu(std::string_view icon_id, NativeMenu& menu) override;

  bool icon_present = true;            // the tray icon "main" exists
  std::optional<std::string> fail_with;  // every menu operation fails with this text
  int builds = 0;
  int updates = 0;
  const FakeMenu* attached = nullptr;  // the icon's menu
};

class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(runtime::Runtime& runtime) : runtime_(&runtime) {}

  void focus_main_window(std::optional<std::string> route) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_sound_settings(platform::SoundSettingsPage page) override;
  void request_exit(int code) override;
  void emit_to_all(std::string_view event, std::string payload_json) override;
  std::expected<int, std::string> run_virtual_mic_setup() override;
  GlobalShortcutLayer& global_shortcuts() override { return shortcuts; }
  HotkeyState& hotkeys() override { return hotkey_state; }
  TrayLayer& tray() override { return tray_layer; }
  runtime::Runtime& runtime() override { return *runtime_; }

  std::vector<std::optional<std::string>> focused() const;
  std::vector<std::string> opened() const;
  std::vector<platform::SoundSettingsPage> sound_settings_opened() const;
  // The desktop has no sound settings: opening them fails with this text.
  void script_no_sound_settings(std::string error);
  std::vector<int> exits() const;
  std::vector<std::pair<std::string, std::string>> events() const;
  // Set-up runs so far, and what the next ones answer (exit code 0 first).
  int setups() const;
  void script_setup(std::expected<int, std::string> outcome);

  FakeShortcuts shortcuts;
  HotkeyState hotkey_state;
  FakeTray tray_layer;

 private:
  runtime::Runtime* runtime_;
  mutable std::mutex mutex_;  // guards the records below
  std::vector<std::optional<std::string>> focused_;
  std::vector<std::string> opened_;
  std::vector<platform::SoundSettingsPage> sound_settings_;
  std::optional<std::string> sound_settings_missing_;
  std::vector<int> exits_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::expected<int, std::string> setup_outcome_ = 0;
  int setups_ = 0;
};

}  // namespace velm::commands::testing
