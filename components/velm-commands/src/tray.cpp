/*
 * Reads the tray menu the pages send as JSON, compares menus, and passes tray events back to the
 * pages. Reading is recursive: a menu is a list of items, and a submenu item holds such a list
 * again. When an entry is chosen, its id is looked up in the attached model to see whether it
 * carries a tick, and the native menu is set back to that model before the pages hear of the
 * choice.
 */
#include "velm/velm-commands/tray.h"

#include <array>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/app_handle.h"

namespace velm::commands {

namespace {

constexpr std::array<std::string_view, 3> kKinds = {"item", "submenu", "separator"};

// One bad entry fails the whole list, at any depth, so a caller never gets part of a menu.
json::ReadResult<std::vector<TrayMenuItem>> read_items(const boost::json::value& v) {
  const boost::json::array* array = v.if_array();
  if (array == nullptr) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<TrayMenuItem> items;
  items.reserve(array->size());
  for (const boost::json::value& entry : *array) {
    auto item = deserialize_tray_menu_item(entry);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// The kind is read first because it decides which other fields are read: a submenu takes "items",
// while "checked", "accelerator" and "icon" are read for a plain item only.
json::ReadResult<TrayMenuItem> deserialize_tray_menu_item(const boost::json::value& v) {
  const boost::json::object* object = v.if_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(v, "internally tagged enum TrayMenuItem"));
  const boost::json::value* tag = object->if_contains("kind");
  if (tag == nullptr) return std::unexpected(json::missing_field("kind"));
  auto kind = json::read_enum<TrayMenuItem::Kind>(*tag, kKinds);
  if (!kind) return std::unexpected(std::move(kind.error()));
  TrayMenuItem item;
  item.kind = *kind;
  using json::field;
  using json::Presence;
  switch (item.kind) {
    case TrayMenuItem::Kind::item: {
      auto read = json::read_record(v, "TrayMenuItem",
                                    {field<json::read_string>("id", item.id), field<json::read_string>("text", item.text),
                                     field<json::read_bool>("enabled", item.enabled),
                                     field<json::optional_of<json::read_bool>>("checked", item.checked, Presence::optional),
                                     field<json::optional_of<json::read_string>>("accelerator", item.accelerator,
                                                                                 Presence::optional),
                                     field<json::optional_of<json::read_string>>("icon", item.icon, Presence::optional)});
      if (!read) return std::unexpected(std::move(read.error()));
      break;
    }
    case TrayMenuItem::Kind::submenu: {
      auto read = json::read_record(v, "TrayMenuItem",
                                    {field<json::read_string>("id", item.id), field<json::read_string>("text", item.text),
                                     field<json::read_bool>("enabled", item.enabled),
                                     field<read_items>("items", item.items)});
      if (!read) return std::unexpected(std::move(read.error()));
      break;
    }
    // A separator needs nothing but its kind; its other fields keep their defaults.
    case TrayMenuItem::Kind::separator:
      break;
  }
  return item;
}

// The outer object has the one field "items"; the list inside it is returned without the wrapper.
json::ReadResult<std::vector<TrayMenuItem>> deserialize_tray_menu(const boost::json::value& v) {
  std::vector<TrayMenuItem> items;
  auto read = json::read_record(v, "TrayMenu", {json::field<read_items>("items", items)});
  if (!read) return std::unexpected(std::move(read.error()));
  return items;
}

// Compares the shape of two menus, not their full content: kind, id, order, and whether a tick and
// an icon are present. Text, enabled, accelerator and the tick's value are left out, so `checked`
// true against false counts as equal, while false against no `checked` does not.
bool tray_items_equal(const std::vector<TrayMenuItem>& a, const std::vector<TrayMenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const TrayMenuItem& x = a[i];
    const TrayMenuItem& y = b[i];
    if (x.kind != y.kind || x.id != y.id) return false;
    if (x.checked.has_value() != y.checked.has_value() || x.icon.has_value() != y.icon.has_value()) return false;
    if (x.kind == TrayMenuItem::Kind::submenu && !tray_items_equal(x.items, y.items)) return false;
  }
  return true;
}

// Searches depth first. An empty result means that no item with this id carries a tick; a result
// holding false means that one does and is off.
std::optional<bool> find_model_tick(std::string_view id, const std::vector<TrayMenuItem>& items) {
  for (const TrayMenuItem& item : items) {
    if (item.kind == TrayMenuItem::Kind::item && item.id == id && item.checked) return item.checked;
    if (item.kind == TrayMenuItem::Kind::submenu) {
      // Returns only on a hit, so a submenu without the id does not end the search through the
      // items after it.
      if (auto tick = find_model_tick(id, item.items)) return tick;
    }
  }
  return std::nullopt;
}

// The payload is JSON text, so this event carries the value null.
void handle_tray_opening(AppHandle& app) { app.emit_to_all("tray:opening", "null"); }

void handle_tray_menu_event(AppHandle& app, std::string_view id) {
  // Other ids are not for the pages: they neither restore a tick nor send an event.
  if (!id.starts_with("tray.")) return;
  if (const auto state = app.managed().get<TrayMenuState>()) {
    std::lock_guard lock(state->mutex);
    // Tests whether the item has a tick at all, not whether it is on, so an item that is off in
    // the model is restored too.
    if (state->attached && find_model_tick(id, state->attached->items)) {
      // Syncing the native menu with the applied model puts the tick back.
      if (auto restored = app.tray().update_menu(*state->attached->menu, state->attached->items); !restored) {
        static const auto log = velm::log::logger("velm_desktop_lib::tray_menu");
        velm::log::warn(*log, "tray menu tick not restored", velm::log::kv("error", restored.error()));
      }
    }
  }
  std::string payload;
  // Written as a JSON string, quotes included, because the payload is JSON text. The event goes
  // out even when restoring the tick failed, and after the lock is released.
  json::append_string(payload, id);
  app.emit_to_all("tray:selected", std::move(payload));
}

}  // namespace velm::commands
