/*
 * Test doubles for the desktop: they record what the commands ask for, refuse what a test has
 * scripted, and hand the records back. FakeApp and FakeShortcuts lock a mutex around each access
 * to their records and return copies, so a test can read while other threads still call. FakeTray
 * has no lock and exposes its fields directly.
 */
#include "velm/velm-commands/fake_app.h"

#include <algorithm>

namespace velm::commands::testing {

std::expected<void, std::string> FakeShortcuts::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so refused attempts show up in register_calls() too.
  ++register_calls_;
  // Tested first: a combination that is both registered and held elsewhere gives the other
  // program's message.
  if (std::find(held_elsewhere_.begin(), held_elsewhere_.end(), shortcut) != held_elsewhere_.end()) {
    return std::unexpected("the combination is held by another program");
  }
  if (std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end()) {
    return std::unexpected("the combination is already registered");
  }
  registered_.push_back(shortcut);
  return {};
}

std::expected<void, std::string> FakeShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(registered_.begin(), registered_.end(), shortcut);
  if (it == registered_.end()) return std::unexpected("not registered");
  registered_.erase(it);
  return {};
}

// An existing registration is left alone: it can still be unregistered, but not registered again.
void FakeShortcuts::hold_elsewhere(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  held_elsewhere_.push_back(shortcut);
}

std::vector<Shortcut> FakeShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

int FakeShortcuts::register_calls() const {
  std::lock_guard lock(mutex_);
  return register_calls_;
}

std::expected<std::unique_ptr<NativeMenu>, std::string> FakeTray::build_menu(const std::vector<TrayMenuItem>& items) {
  // Refused before counting, so builds and updates tell the successful calls only.
  if (fail_with) return std::unexpected(*fail_with);
  ++builds;
  return std::make_unique<FakeMenu>(items);
}

std::expected<void, std::string> FakeTray::update_menu(NativeMenu& menu, const std::vector<TrayMenuItem>& items) {
  if (fail_with) return std::unexpected(*fail_with);
  ++updates;
  // The cast is unchecked: menu has to be one that build_menu made.
  static_cast<FakeMenu&>(menu).items = items;
  return {};
}

bool FakeTray::has_icon(std::string_view icon_id) { return icon_present && icon_id == "main"; }

std::expected<void, std::string> FakeTray::set_icon_menu(std::string_view, NativeMenu& menu) {
  if (fail_with) return std::unexpected(*fail_with);
  // A bare pointer without ownership, so the menu must outlive each look at attached. The icon id
  // is not compared with has_icon.
  attached = &static_cast<FakeMenu&>(menu);
  return {};
}

void FakeApp::focus_main_window(std::optional<std::string> route) {
  std::lock_guard lock(mutex_);
  focused_.push_back(std::move(route));
}

std::expected<void, std::string> FakeApp::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

std::expected<void, std::string> FakeApp::open_sound_settings(platform::SoundSettingsPage page) {
  std::lock_guard lock(mutex_);
  // A refused call leaves no record in sound_settings_opened(). The refusal stays for the rest of
  // the object's life, as nothing here clears it.
  if (sound_settings_missing_) return std::unexpected(*sound_settings_missing_);
  sound_settings_.push_back(page);
  return {};
}

void FakeApp::script_no_sound_settings(std::string error) {
  std::lock_guard lock(mutex_);
  sound_settings_missing_ = std::move(error);
}

std::vector<platform::SoundSettingsPage> FakeApp::sound_settings_opened() const {
  std::lock_guard lock(mutex_);
  return sound_settings_;
}

void FakeApp::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void FakeApp::emit_to_all(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), std::move(payload_json));
}

std::vector<std::optional<std::string>> FakeApp::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::vector<std::string> FakeApp::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<int> FakeApp::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::vector<std::pair<std::string, std::string>> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::expected<int, std::string> FakeApp::run_virtual_mic_setup() {
  std::lock_guard lock(mutex_);
  // Counted whatever the outcome, which is answered to each run until script_setup replaces it.
  ++setups_;
  return setup_outcome_;
}

int FakeApp::setups() const {
  std::lock_guard lock(mutex_);
  return setups_;
}

void FakeApp::script_setup(std::expected<int, std::string> outcome) {
  std::lock_guard lock(mutex_);
  setup_outcome_ = std::move(outcome);
}

}  // namespace velm::commands::testing
