#include "velm/velm-commands/tray.h"

#include <array>

#include "velm/shared-types/json_read.h"

namespace velm::commands {

namespace {

constexpr std::array<std::string_view, 3> kKinds = {"item", "submenu", "separator"};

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
                                     field<json::read_bool>("enabled", item.enabled, Presence::defaulted),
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
                                     field<json::read_bool>("enabled", item.enabled, Presence::defaulted),
                                     field<read_items>("items", item.items)});
      if (!read) return std::unexpected(std::move(read.error()));
      break;
    }
    case TrayMenuItem::Kind::separator:
      break;
  }
  return item;
}

json::ReadResult<std::vector<TrayMenuItem>> deserialize_tray_menu(const boost::json::value& v) {
  std::vector<TrayMenuItem> items;
  auto read = json::read_record(v, "TrayMenu", {json::field<read_items>("items", items)});
  if (!read) return std::unexpected(std::move(read.error()));
  return items;
}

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

}  // namespace velm::commands
