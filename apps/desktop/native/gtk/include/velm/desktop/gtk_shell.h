// The window shell on GTK 3 and WebKitGTK 4.1 (X11): one web view per
// window, pages served from memory on the private scheme, the page bridge
// and window events.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "velm/desktop/shell.h"

namespace velm::platform {
class Opener;
}

namespace velm::desktop {

struct GtkShellOptions {
  std::filesystem::path data_dir;   // the web views' stored data (local storage)
  std::filesystem::path cache_dir;  // the web views' caches
  // WebKitWebDriver may drive the windows; only for a program started by tests.
  bool automation = false;
  // The folder of the shell's module for the web processes, which takes the
  // window events to the pages; without it they go as scripts, at a higher
  // cost per event.
  std::filesystem::path web_extensions_dir;
  // Where links to other origins go; none drops them.
  std::shared_ptr<platform::Opener> opener;
  // The windows ask for the light theme. GTK has one theme per program, so
  // the whole program keeps to its light variant, whatever the desktop sets.
  bool light_theme = false;
};

// The folders under the XDG data and cache homes named after the program's
// identifier; automation when VELM_AUTOMATION is "1"; the module from
// "web-extensions" beside the program; the light theme when a window of the
// configuration asks for it.
GtkShellOptions gtk_shell_options_from_environment(std::shared_ptr<platform::Opener> opener);

// Forces the X11 back end for this process, opens the display and gives
// every window the program's icon. Call on the thread that will run the
// loop; an error when there is no display.
std::expected<std::unique_ptr<Shell>, std::string> open_gtk_shell(GtkShellOptions options);

}  // namespace velm::desktop
