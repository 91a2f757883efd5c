// The five global shortcuts, one accelerator text per action ("Alt+Space").
// The record holds texts only; parsing and registering them happen in the
// desktop shell.
//
// Usage:
//   velm::Hotkeys keys = velm::default_hotkeys();
//   velm::set_hotkey_for_action(keys, velm::HotkeyAction::pause, "Ctrl+Alt+P");
//   velm::write_hotkeys_field(obj, keys);             // "hotkeys":{...}
//   auto read = velm::deserialize_hotkeys(value);     // "toggleMic" may be absent
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"

namespace velm::json {
class ObjectWriter;
}

namespace velm {

// Action i is bound to field i of `Hotkeys`.
enum class HotkeyAction : std::uint8_t { toggle_session, push_to_talk, toggle_overlay, pause, toggle_mic };

inline constexpr std::array<std::string_view, 5> kHotkeyActionTexts = {
    "toggleSession", "pushToTalk", "toggleOverlay", "pause", "toggleMic"};

// Value-initialized, the record holds the default texts.
struct Hotkeys {
  std::string toggle_session = "Alt+Super+T";  // start or stop a session
  std::string push_to_talk = "Alt+Space";      // held: push-to-talk pressed
  std::string toggle_overlay = "Alt+Super+S";  // show or hide the subtitle overlay
  std::string pause = "Alt+Super+P";           // pause or resume the session
  std::string toggle_mic = "Ctrl+Alt+M";       // mute or unmute the microphone
  friend bool operator==(const Hotkeys&, const Hotkeys&) = default;
};

// "Alt+Super+T", "Alt+Space", "Alt+Super+S", "Alt+Super+P", "Ctrl+Alt+M".
Hotkeys default_hotkeys();
// "Ctrl+Alt+M".
std::string default_toggle_mic_hotkey();

// The field the action names takes `text`; the other four stay.
void set_hotkey_for_action(Hotkeys& hotkeys, HotkeyAction action, std::string text);
// The text of the field the action names.
const std::string& hotkey_for_action(const Hotkeys& hotkeys, HotkeyAction action);

// Appends the field "hotkeys" with the five texts in order.
void write_hotkeys_field(json::ObjectWriter& object, const Hotkeys& hotkeys);

json::ReadResult<Hotkeys> deserialize_hotkeys(const boost::json::value& v);
// An action from its JSON name, exactly.
json::ReadResult<HotkeyAction> deserialize_hotkey_action(const boost::json::value& v);

}  // namespace velm
