// The tray menu the front-end describes in JSON, the platform layer that
// builds it natively, and the shell's record of the attached menu.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"

namespace velm::commands {

struct TrayMenuItem {
  enum class Kind : std::uint8_t { item, submenu, separator };
  Kind kind = Kind::item;
  std::string id;                          // items and submenus
  std::string text;                        // items and submenus
  bool enabled = true;                     // items and submenus
  std::optional<bool> checked;             // items: none without a check mark
  std::optional<std::string> accelerator;  // items
  std::optional<std::string> icon;         // items: a named status icon
  std::vector<TrayMenuItem> items;         // submenus
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// One item from {"kind":"item"|"submenu"|"separator", ...}.
json::ReadResult<TrayMenuItem> deserialize_tray_menu_item(const boost::json::value& v);
// The menu {"items":[...]}, or the array form [[...]].
json::ReadResult<std::vector<TrayMenuItem>> deserialize_tray_menu(const boost::json::value& v);

// Same shape: entries, kinds, ids, check marks and icons (present or not)
// match; texts, flags and accelerators may differ.
bool tray_items_equal(const std::vector<TrayMenuItem>& a, const std::vector<TrayMenuItem>& b);

// A native menu with its map from item id to native item; the layer's own.
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
};

// The desktop's tray icons and menus. Called on the window thread.
class TrayLayer {
 public:
  virtual ~TrayLayer() = default;
  virtual std::expected<std::unique_ptr<NativeMenu>, std::string> build_menu(
      const std::vector<TrayMenuItem>& items) = 0;
  // Applies texts, flags and accelerators of `items` (same shape) by id.
  virtual std::expected<void, std::string> update_menu(NativeMenu& menu, const std::vector<TrayMenuItem>& items) = 0;
  virtual bool has_icon(std::string_view icon_id) = 0;
  virtual std::expected<void, std::string> set_icon_menu(std::string_view icon_id, NativeMenu& menu) = 0;
};

// The attached menu (managed state "state"); none until one was attached.
struct TrayMenuState {
  struct Attached {
    std::vector<TrayMenuItem> items;
    std::unique_ptr<NativeMenu> menu;
  };
  std::mutex mutex;  // held for a whole set_tray_menu
  std::optional<Attached> attached;
};

class AppHandle;

// The tick of the first item with `id` that has one, depth first.
std::optional<bool> find_model_tick(std::string_view id, const std::vector<TrayMenuItem>& items);

// The tray menu is about to show: "tray:opening" to every window.
void handle_tray_opening(AppHandle& app);
// An entry was chosen: a check entry is put back to the applied model's
// tick (the front-end decides the new one), then "tray:selected" carries
// the id. Ids without the "tray." prefix are not ours and are dropped.
void handle_tray_menu_event(AppHandle& app, std::string_view id);

}  // namespace velm::commands
