// Re-registering the global shortcuts from the settings, and switching them
// all off while the user records a new one. Both run on the window thread;
// the shell calls apply_hotkeys at start-up, the commands after a change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velm/shared-types/hotkeys.h"

namespace velm::commands {

class AppHandle;

// Parses each text, leaves out unusable ones and duplicates, unregisters
// what changed and registers what is new. A shortcut that cannot be used
// stays off; each problem is logged and listed.
std::vector<std::string> apply_hotkeys(AppHandle& app, const Hotkeys& hotkeys);

// Nothing when the flag already has the value. Suspending releases
// push-to-talk, unregisters every listed shortcut and resumes by itself
// after 60 s unless the flag changed meanwhile; resuming registers the list.
void set_hotkeys_suspended(const std::shared_ptr<AppHandle>& app, bool suspended);

}  // namespace velm::commands
