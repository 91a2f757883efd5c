// Global shortcuts: the text grammar ("Ctrl+Alt+M"), the platform layer that
// registers a combination with the desktop, and the shell's record of what
// is registered.
//
//   auto s = parse_shortcut("super+alt+t");   // {Alt|Super, "T"}
//   layer.register_shortcut(*s);              // refused: the layer's text
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velm/shared-types/hotkeys.h"

namespace velm::commands {

namespace modifier {
inline constexpr std::uint8_t alt = 1;
inline constexpr std::uint8_t ctrl = 2;
inline constexpr std::uint8_t shift = 4;
inline constexpr std::uint8_t super = 8;
}  // namespace modifier

struct Shortcut {
  std::uint8_t modifiers = 0;  // modifier:: flags
  std::string key;             // canonical key name: "T", "F5", "Space"
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Modifier names and one key joined by '+', white space around the parts
// and letter case free. Modifiers: Alt (Option), Ctrl (Control), Shift,
// Super (Meta, Win, Cmd, Command). Keys: letters, digits, F1-F24, Space,
// Tab, Enter, Escape, Backspace, Delete, Insert, Home, End, PageUp,
// PageDown, Up, Down, Left, Right, and the punctuation keys , . / ; ' [ ] - = `.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);
// Parses and needs at least one of Alt, Ctrl and Super.
bool usable_shortcut(const std::expected<Shortcut, std::string>& parsed);

// The desktop's global-shortcut registration. Called on the window thread.
class GlobalShortcutLayer {
 public:
  virtual ~GlobalShortcutLayer() = default;
  // Fails with a text when the desktop refuses (another program holds it).
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
};

// The order in which the actions' shortcuts are read, registered and
// compared; with two actions on one shortcut the earlier one acts.
inline constexpr std::array<HotkeyAction, 5> kHotkeyOrder = {HotkeyAction::toggle_session, HotkeyAction::toggle_mic,
                                                             HotkeyAction::push_to_talk, HotkeyAction::toggle_overlay,
                                                             HotkeyAction::pause};

struct RegisteredHotkey {
  Shortcut shortcut;
  HotkeyAction action = HotkeyAction::toggle_session;
  friend bool operator==(const RegisteredHotkey&, const RegisteredHotkey&) = default;
};

// What is registered, and whether the user is recording a new shortcut
// (all off until resumed). Registered by the shell before any command runs.
struct HotkeyState {
  std::mutex mutex;  // guards the four fields; never held while registering
  std::vector<RegisteredHotkey> entries;
  std::uint64_t generation = 0;  // bumped by every suspend and resume
  bool suspended = false;
  // Bit 1 << action: the desktop refused that action's shortcut when it was
  // last registered (another program holds it); the pages say so.
  std::uint8_t refused = 0;
};

}  // namespace velm::commands
