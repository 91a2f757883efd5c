// Giving one action a new global shortcut, and switching the shortcuts off
// while the user records one.
#include "support.h"
#include "velm/velm-commands/hotkey_control.h"

namespace velm::commands {

namespace {

// Changes one action's shortcut in stages: parse the text, look for a conflict in the settings,
// register it with the desktop's shortcut layer, then store it. A failure at one stage keeps the
// later ones from running. The registered entries and the suspended flag live in the app's
// HotkeyState and are read and written here under its mutex.
struct HotkeyUpdate {
  HotkeyAction action = HotkeyAction::toggle_session;
  std::optional<std::string> shortcut;  // none: the action's default
};

json::ReadResult<HotkeyUpdate> read_hotkey_update(const boost::json::value& v) {
  HotkeyUpdate u;
  auto read = json::read_record(
      v, "HotkeyUpdate",
      {json::field<deserialize_hotkey_action>("action", u.action),
       json::field<json::optional_of<json::read_string>>("shortcut", u.shortcut, json::Presence::defaulted)});
  if (!read) return std::unexpected(std::move(read.error()));
  return u;
}

bool used_by_other(const Hotkeys& hotkeys, HotkeyAction action, const Shortcut& shortcut) {
  return std::any_of(kHotkeyOrder.begin(), kHotkeyOrder.end(), [&](HotkeyAction other) {
    // The action's own shortcut is skipped, so choosing the current one again is not a duplicate.
    if (other == action) return false;
    // Parsed values are compared, not text, so two spellings that parse alike count as the same
    // shortcut. An unusable shortcut of another action never conflicts.
    const auto parsed = parse_shortcut(hotkey_for_action(hotkeys, other));
    return usable_shortcut(parsed) && *parsed == shortcut;
  });
}

// Registers `shortcut` for `action` in place of its old one, or only tests
// it while the user records (the resume registers the list).
std::expected<void, AppError> register_for(AppHandle& app, HotkeyAction action, const Shortcut& shortcut) {
  HotkeyState& state = app.hotkeys();
  std::optional<Shortcut> old;
  bool suspended = false;
  {
    // The lock covers just the copying of the old shortcut and the flag; the layer is called
    // without it.
    std::lock_guard lock(state.mutex);
    for (const RegisteredHotkey& entry : state.entries) {
      if (entry.action == action) {
        old = entry.shortcut;
        break;
      }
    }
    suspended = state.suspended;
  }
  // An action without an entry leaves `old` empty, which equals no shortcut, so it goes on to
  // register.
  if (old == shortcut) return {};
  GlobalShortcutLayer& layer = app.global_shortcuts();
  // While suspended, the old shortcut is neither released here nor put back below.
  if (!suspended && old) (void)layer.unregister_shortcut(*old);
  if (auto registered = layer.register_shortcut(shortcut); !registered) {
    // Puts the old shortcut back, so that a refused change does not cost the user the one that
    // worked.
    if (!suspended && old) (void)layer.register_shortcut(*old);
    return std::unexpected(AppError{"hotkey.taken", registered.error()});
  }
  // Registering was only a test, so the shortcut is released at once. The entry is still replaced
  // below, which is how the resume learns of it.
  if (suspended) (void)layer.unregister_shortcut(shortcut);
  {
    std::lock_guard lock(state.mutex);
    // Erasing every entry of the action before adding one keeps a single entry per action.
    std::erase_if(state.entries, [action](const RegisteredHotkey& e) { return e.action == action; });
    state.entries.push_back({shortcut, action});
  }
  record_refused_hotkeys(app, hotkey_bit(action), 0);
  return {};
}

Reply set_hotkey(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  VELM_TAKE(update, call.arg<read_hotkey_update>("request"));
  Settings settings = engine->current_settings();
  // This text, either the user's or the default, is what gets stored, and it is also the message
  // of the invalid and duplicate errors.
  const std::string text = update.shortcut.value_or(hotkey_for_action(default_hotkeys(), update.action));
  const auto parsed = parse_shortcut(text);
  if (!usable_shortcut(parsed)) return std::unexpected(reject(AppError{"hotkey.invalid", text}));
  if (used_by_other(settings.hotkeys, update.action, *parsed)) {
    return std::unexpected(reject(AppError{"hotkey.duplicate", text}));
  }
  if (auto registered = register_for(call.app(), update.action, *parsed); !registered) {
    return std::unexpected(reject(registered.error()));
  }
  // The settings copy changes only after the registration succeeded, so a refused shortcut never
  // reaches the store.
  set_hotkey_for_action(settings.hotkeys, update.action, text);
  auto stored = engine->update_settings(settings);
  if (!stored) return std::unexpected(reject(stored.error()));
  return serialize_settings(*stored);
}

Reply get_refused_hotkeys(Call& call) { return refused_hotkeys_json(call.app()); }

Reply suspend_hotkeys(Call& call) {
  VELM_TAKE(suspended, call.arg<json::read_bool>("suspended"));
  set_hotkeys_suspended(call.app_ptr(), suspended);
  return reply_null();
}

}  // namespace

void register_shortcut_commands(CommandTable& table) {
  table.in_place("set_hotkey", set_hotkey);
  table.in_place("suspend_hotkeys", suspend_hotkeys);
  table.in_place("get_refused_hotkeys", get_refused_hotkeys);
}

}  // namespace velm::commands
