// Re-registering the global shortcuts from the settings, and switching them
// all off while the user records a new one. Both run on the window thread;
// the shell calls apply_hotkeys at start-up, the commands after a change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velm/shared-types/hotkeys.h"
#include "velm/velm-commands/shortcuts.h"

namespace velm::commands {

class AppHandle;

// Parses each text into the table (unusable ones stay off, two actions may
// share a shortcut) and, when the table changed, unregisters every old
// entry and registers every new one; a refused entry stays in the table.
// While suspended only the table is replaced. Problems are logged.
void apply_hotkeys(AppHandle& app, const Hotkeys& hotkeys);

// Nothing when the flag already has the value. Suspending releases
// push-to-talk, unregisters every listed shortcut and resumes by itself
// after 60 s unless the flag changed meanwhile; resuming registers the list.
void set_hotkeys_suspended(const std::shared_ptr<AppHandle>& app, bool suspended);

// The actions whose shortcut the desktop refused, as the JSON array of their
// names (["pushToTalk"]): the reply of `get_refused_hotkeys` and the payload
// of the event "hotkeys:refused", sent whenever the set changes.
std::string refused_hotkeys_json(AppHandle& app);
// Marks the actions of `decided` as refused or working by `refused`, and
// tells the pages when that changed anything.
void record_refused_hotkeys(AppHandle& app, std::uint8_t decided, std::uint8_t refused);
inline constexpr std::uint8_t hotkey_bit(HotkeyAction action) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(action));
}

enum class ShortcutState : unsigned char { pressed, released };

// Carries out the action registered for `shortcut`. Presses arrive on the
// window thread, releases on the shortcut layer's own thread: push-to-talk
// and the overlay act inline, the session, pause and mic actions run as
// tasks on the runtime.
void handle_shortcut_event(const std::shared_ptr<AppHandle>& app, const Shortcut& shortcut, ShortcutState state);

}  // namespace velm::commands
