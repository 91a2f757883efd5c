/*
 * Ties each HotkeyAction to one text of Hotkeys and converts the whole set to and from JSON.
 * Reading and replacing a text go through the same switch, so both reach the same field for an
 * action. The defaults are whatever a freshly built Hotkeys holds.
 */
#include "velm/shared-types/hotkeys.h"

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

namespace velm {
namespace {

// Hotkeys or const Hotkeys: the text field that `action` names.
template <class H>
auto& field_of(H& hotkeys, HotkeyAction action) {
  switch (action) {
    case HotkeyAction::toggle_session:
      return hotkeys.toggle_session;
    case HotkeyAction::push_to_talk:
      return hotkeys.push_to_talk;
    case HotkeyAction::toggle_overlay:
      return hotkeys.toggle_overlay;
    case HotkeyAction::pause:
      return hotkeys.pause;
    // Leaves the switch for the final return, so a value outside the listed actions also yields
    // toggle_mic.
    case HotkeyAction::toggle_mic:
      break;
  }
  return hotkeys.toggle_mic;
}

}  // namespace

Hotkeys default_hotkeys() { return Hotkeys{}; }

std::string default_toggle_mic_hotkey() { return Hotkeys{}.toggle_mic; }

void set_hotkey_for_action(Hotkeys& hotkeys, HotkeyAction action, std::string text) {
  field_of(hotkeys, action) = std::move(text);
}

// The result refers into `hotkeys` and must not outlive it.
const std::string& hotkey_for_action(const Hotkeys& hotkeys, HotkeyAction action) {
  return field_of(hotkeys, action);
}

void write_hotkeys_field(json::ObjectWriter& object, const Hotkeys& hotkeys) {
  json::ObjectWriter keys = object.object("hotkeys");
  keys.string("toggleSession", hotkeys.toggle_session);
  keys.string("pushToTalk", hotkeys.push_to_talk);
  keys.string("toggleOverlay", hotkeys.toggle_overlay);
  keys.string("pause", hotkeys.pause);
  keys.string("toggleMic", hotkeys.toggle_mic);
  keys.close();
}

json::ReadResult<Hotkeys> deserialize_hotkeys(const boost::json::value& v) {
  using json::field;
  Hotkeys hotkeys;  // toggleMic keeps its default when absent
  // An object's members are read in byte order of their keys, so a bad "pause" is reported before
  // a bad "pushToTalk". An array is matched in the order listed here: four texts are enough and
  // leave toggle_mic at its default.
  auto status = json::read_record(
      v, "Hotkeys",
      {
          field<json::read_string>("toggleSession", hotkeys.toggle_session),
          field<json::read_string>("pushToTalk", hotkeys.push_to_talk),
          field<json::read_string>("toggleOverlay", hotkeys.toggle_overlay),
          field<json::read_string>("pause", hotkeys.pause),
          field<json::read_string>("toggleMic", hotkeys.toggle_mic, json::Presence::defaulted),
      });
  if (!status) return std::unexpected(std::move(status.error()));
  return hotkeys;
}

json::ReadResult<HotkeyAction> deserialize_hotkey_action(const boost::json::value& v) {
  return json::read_enum<HotkeyAction>(v, kHotkeyActionTexts);
}

}  // namespace velm
