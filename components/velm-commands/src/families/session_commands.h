// What the session commands share with the alert actions and the shell's
// toggle-session shortcut.
#pragma once

#include <expected>
#include <optional>

#include "velm/velm-commands/app_error.h"
#include "velm/velm-engine/engine.h"

namespace velm::commands {

class AppHandle;

// The request that starts the session again as it runs (its meeting app,
// channels and transcript flag), with `languages` when given.
engine::StartSessionRequest restart_request(const engine::SessionSnapshot& session,
                                            std::optional<LanguagePair> languages);

// Stops the session and starts it again from `restart_request`, as a
// restart that keeps the windows with the meeting; the stop's or the
// start's failure.
runtime::Async<engine::EngineResult> restart_session(engine::Engine& engine, std::optional<LanguagePair> languages);

}  // namespace velm::commands
