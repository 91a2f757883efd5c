/*
 * Holds the fixed list of commands and the bodies registered for them. A command's place in the
 * list is its index everywhere: find turns a name into it, and spec and the two body lists are
 * read with it. Families register their bodies by name, and index_of checks the name and the way
 * to run before a body is stored.
 */
#include "table.h"

#include <array>
#include <cassert>

namespace velm::commands {

namespace {

constexpr Runs P = Runs::in_place;
constexpr Runs T = Runs::task;

// The size is written out: too many entries do not compile, but too few leave entries with an
// empty name. Change it together with the list.
constexpr std::array<CommandSpec, 54> kCommands = {{
    {"get_session_snapshot", P},   {"start_session", T},          {"stop_session", T},
    {"pause_session", T},          {"resume_session", T},         {"set_channel", T},
    {"set_languages", T},          {"set_overlay_visible", P},    {"list_meeting_apps", T},
    {"get_device_status", T},      {"list_output_devices", T},    {"get_permissions", P},
    {"request_permission", T},     {"open_system_settings", P},   {"get_active_alerts", P},
    {"run_alert_action", T},       {"set_push_to_talk", P},       {"set_original_volume", P},
    {"get_settings", P},           {"update_settings", P},        {"get_provider_status", P},
    {"save_provider_credential", P}, {"get_accessibility_prefs", P}, {"show_main_window", P},
    {"set_tray_menu", P},          {"log_ui_error", P},           {"set_hotkey", P},
    {"suspend_hotkeys", P},        {"quit_app", P},               {"get_update_state", P},
    {"check_for_updates", T},      {"install_update", T},         {"get_driver_status", T},
    {"install_virtual_mic", T},    {"get_account", P},            {"sign_in", P},
    {"cancel_sign_in", P},         {"open_account_page", P},      {"sign_out", T},
    {"refresh_account", T},        {"request_meeting_summary", T}, {"refresh_meeting_summary", T},
    {"list_meetings", T},          {"get_meeting", T},            {"list_meeting_segments", T},
    {"delete_meeting", T},         {"export_meeting", T},         {"list_glossary", T},
    {"upsert_glossary_term", T},   {"delete_glossary_term", T},   {"import_glossary_csv", T},
    {"list_open_action_items", T}, {"set_action_item_done", T},  {"get_refused_hotkeys", P},
}};

}  // namespace

// Both lists are as long as the command list, so one index fits either. The slot in the list for
// the other way to run stays empty.
CommandTable::CommandTable() : in_place_(kCommands.size()), task_(kCommands.size()) {}

std::span<const CommandSpec> CommandTable::specs() { return kCommands; }

std::optional<std::size_t> CommandTable::find(std::string_view name) const {
  // 54 short names: a linear scan that first compares the length is as
  // fast as a hash and needs no table built at start.
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name.size() == name.size() && kCommands[i].name == name) return i;
  }
  return std::nullopt;
}

// The index is not checked; it must come from find.
const CommandSpec& CommandTable::spec(std::size_t index) const { return kCommands[index]; }

std::size_t CommandTable::index_of(std::string_view name, Runs runs) const {
  const std::optional<std::size_t> index = find(name);
  // A family registering a name outside the table, or with the wrong way
  // to run, is a programming error caught by the first test run.
  assert(index && kCommands[*index].runs == runs);
  // Stays in force when NDEBUG removes the assert above, so a wrong registration ends the program
  // instead of writing to a wrong slot.
  if (!index || kCommands[*index].runs != runs) std::abort();
  return *index;
}

// Registering the same name again replaces the earlier body.
void CommandTable::in_place(std::string_view name, InPlaceBody body) {
  in_place_[index_of(name, Runs::in_place)] = std::move(body);
}

void CommandTable::task(std::string_view name, TaskBody body) { task_[index_of(name, Runs::task)] = std::move(body); }

}  // namespace velm::commands
