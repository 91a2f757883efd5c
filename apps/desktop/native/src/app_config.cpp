#include "velm/desktop/app_config.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace velm::desktop {
namespace {

constexpr WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.create = false;
  w.url = "index.html";
  w.title = product_name;
  w.width = 1280;
  w.height = 800;
  w.min_width = 400;
  w.min_height = 600;
  w.center = true;
  w.theme = WindowTheme::light;
  w.title_bar_style = TitleBarStyle::overlay;
  w.hidden_title = true;
  w.traffic_light_position = LogicalPoint{20, 22};
  return w;
}

// The floating subtitle bar: shown and hidden by the program only, and kept
// out of screen capture so a shared screen does not carry the subtitles.
constexpr WindowConfig overlay_window() {
  WindowConfig w;
  w.label = "overlay";
  w.create = false;
  w.url = "overlay.html";
  w.title = "Subtitles";
  w.width = 820;
  w.height = 220;
  w.focus = false;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.content_protected = true;
  w.skip_taskbar = true;
  w.shadow = false;
  w.theme = WindowTheme::light;
  w.visible_on_all_workspaces = true;
  w.accept_first_mouse = true;
  return w;
}

// A never-shown page that builds the tray menu and reacts to tray events.
constexpr WindowConfig tray_window() {
  WindowConfig w;
  w.label = "tray";
  w.create = false;
  w.url = "tray.html";
  w.title = "Menu";
  w.width = 1;
  w.height = 1;
  w.resizable = false;
  w.focus = false;
  w.visible = false;
  w.decorations = false;
  w.skip_taskbar = true;
  return w;
}

constexpr std::array<WindowConfig, 3> windows = {main_window(), overlay_window(), tray_window()};

}  // namespace

std::span<const WindowConfig, 3> window_configs() { return windows; }

std::string_view updater_public_key() { return VELM_UPDATER_PUBKEY; }

std::string plugin_settings_json() {
  const boost::json::value settings = {
      {"deep-link", {{"desktop", {{"schemes", boost::json::array{"velmora"}}}}}},
      {"updater",
       {{"pubkey", updater_public_key()},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}}}},
  };
  return boost::json::serialize(settings);
}

}  // namespace velm::desktop
