// Global shortcuts on X11: key grabs on the root window, held by one X
// connection on a thread of its own.
//
//   auto layer = make_global_shortcuts(nullptr, handler, post_to_main);
//   layer->register_shortcut(*parse_shortcut("Ctrl+Alt+M"));   // "taken" at once
//
// Each shortcut is grabbed with every combination of Caps Lock and Num Lock,
// so that it works whatever their state. Detectable auto-repeat makes a held
// key one press and one release. Presses are handed to `post_to_main` (the
// window thread), releases go to the handler from the shortcut thread.
#pragma once

#include <functional>
#include <memory>

#include "velm/velm-commands/hotkey_control.h"
#include "velm/velm-commands/shortcuts.h"

namespace velm::desktop::shortcuts {

using ShortcutHandler = std::function<void(const commands::Shortcut&, commands::ShortcutState)>;
using PostToMain = std::function<void(std::function<void()>)>;

// The X11 layer on `display_name` (null: $DISPLAY). Without an X display
// (a Wayland-only session) every registration fails with a text that says
// so, and one line is logged.
std::unique_ptr<commands::GlobalShortcutLayer> make_global_shortcuts(const char* display_name, ShortcutHandler handler,
                                                                     PostToMain post_to_main);

}  // namespace velm::desktop::shortcuts
