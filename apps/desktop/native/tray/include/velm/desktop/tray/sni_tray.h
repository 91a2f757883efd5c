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
#include <string>

#include "velm/velm-commands/tray.h"

typedef struct _GDBusConnection GDBusConnection;

namespace velm::desktop::tray {

struct TrayEvents {
  std::function<void()> opening;                  // the menu is about to show
  std::function<void(std::string id)> selected;  // an entry was chosen
};

// Builds the icon "main" and registers it with the tray host's watcher;
// without a watcher the icon is absent and one line is logged.
std::unique_ptr<commands::TrayLayer> make_sni_tray(GDBusConnection* connection, TrayEvents events);

}  // namespace velm::desktop::tray
