// Checking for an update now and installing the downloaded one.
#include "support.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/updater.h"

namespace velm::commands {

namespace {

// Runs an update check or installs the held update through the managed UpdaterState, awaiting the
// updater's own coroutines. A check answers with a snapshot of the state, while an install answers
// null or its error and is refused during a session.
spdlog::logger& updater_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::updater");
  return *log;
}

std::string state_json(const UpdateState& state) {
  std::string out;
  write_update_state(out, state);
  return out;
}

// A failed check is already in the state's errorCode: the reply is the
// state either way.
runtime::Async<Reply> check_for_updates(Call call) {
  VELM_CO_TAKE(updater, call.managed<UpdaterState>("updater"));
  auto checking = run_update_check(updater, call.app_ptr());
  auto checked = co_await std::move(checking);
  if (!checked) {
    velm::log::info(updater_log(), "manual update check failed", velm::log::kv("code", checked.error().code),
                    velm::log::kv("error", checked.error().message));
  }
  // The snapshot is taken after the check has finished, so it carries the outcome, including a
  // failure.
  co_return state_json(updater->snapshot());
}

bool session_active(engine::SessionStatus status) {
  // Starting and stopping count as active too, so an install cannot begin while a session is on
  // its way up or down.
  return status == engine::SessionStatus::starting || status == engine::SessionStatus::live ||
         status == engine::SessionStatus::paused || status == engine::SessionStatus::stopping;
}

runtime::Async<Reply> install_update(Call call) {
  VELM_CO_TAKE(updater, call.managed<UpdaterState>("updater"));
  // Looked up directly instead of with take_engine, because a missing engine is no reason to
  // refuse: without one there is no session to protect.
  const auto engine = call.app().managed().get<engine::Engine>();
  if (engine && session_active(engine->session_view().state.status)) {
    co_return std::unexpected(reject(AppError{"update.session_active", "end the session before installing the update"}));
  }
  auto installing = install_held_update(updater, call.app_ptr());
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(reject(installed.error()));
  co_return reply_null();
}

}  // namespace

void register_update_commands(CommandTable& table) {
  table.task("check_for_updates", check_for_updates);
  table.task("install_update", install_update);
}

}  // namespace velm::commands
