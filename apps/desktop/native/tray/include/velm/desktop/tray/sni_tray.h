// The tray icon as a StatusNotifierItem with its menu exported over
// com.canonical.dbusmenu, on the session bus through GDBus.
//
//   auto tray = make_sni_tray(connection, {.opening = [app] { ... }, .selected = [app](std::string id) { ... }});
//   tray->has_icon("main");   // false without a tray host: the program runs on
//
// It lives on the GLib main context that is the thread's default when it is
// made (the window thread's), where its D-Bus handlers run and where it must
// be called. A tray host sends no pointer events: "opening" is reported when
// the host asks for the menu to be shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velm/velm-commands/tray.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkIconTheme GtkIconTheme;

namespace velm::desktop::tray {

struct TrayEvents {
  std::function<void()> opening;                  // the menu is about to show
  std::function<void(std::string id)> selected;  // an entry was chosen
};

// The accelerator text an entry shows: none when a part names the logo key
// (Cmd, Command, Meta, Super, Win, Windows; white space and case free),
// else the text unchanged. The global shortcuts themselves are not affected.
std::optional<std::string> tray_accelerator_text(const std::optional<std::string>& text);

// The keys of the combination an entry shows, as dbusmenu spells them
// ("Ctrl+Alt+M": Control, Alt, m); empty when it shows none, text the
// shortcut grammar refuses included.
std::vector<std::string> shortcut_keys(const std::optional<std::string>& accelerator);

// Builds the icon "main" and registers it with the tray host's watcher;
// without a watcher the icon is absent and one line is logged. The menu's
// status images are looked up once, at menu size, in `theme` (none: the
// display's default theme).
std::unique_ptr<commands::TrayLayer> make_sni_tray(GDBusConnection* connection, TrayEvents events,
                                                   GtkIconTheme* theme = nullptr);

}  // namespace velm::desktop::tray
