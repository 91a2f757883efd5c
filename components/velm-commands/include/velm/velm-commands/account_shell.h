// What the account asks of the application, answered through the
// application handle: "account:changed" to every window, the main window,
// the opener, and the engine's glossary when the signed-in profile changes.
#pragma once

#include <memory>

#include "velm/velm-account/account.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-platform/opener.h"

namespace velm::commands {

// Both hold the handle weakly: the account lives in the handle's managed
// state.
std::shared_ptr<account::AccountShell> make_account_shell(const std::shared_ptr<AppHandle>& app);
std::shared_ptr<platform::Opener> make_app_opener(const std::shared_ptr<AppHandle>& app);

}  // namespace velm::commands
