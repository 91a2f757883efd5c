// The virtual microphone's set-up. On this platform the "driver" is the
// program's own pair of sound-server devices: the set-up creates them at user
// level, with no installer, no raised privileges and no path taken from the
// caller. (Its status, get_driver_status, answers with the dispatcher's
// small queries.)
#include "support.h"
#include "velm/shared-types/log.h"

namespace velm::commands {

namespace {

// True whenever the set-up ran to its end, whatever its exit code: the
// front-end then reads the device status again.
Reply setup_reply(int code) {
  if (code == 0) {
    velm::log::info(commands_log(), "VB-CABLE installed and renamed");
  } else if (code == 3) {
    velm::log::info(commands_log(), "VB-CABLE installed; its devices show after a restart");
  } else {
    velm::log::warn(commands_log(), "VB-CABLE setup failed", velm::log::kv("code", code));
  }
  return std::string("true");
}

runtime::Async<Reply> install_virtual_mic(Call call) {
  // The front-end's sentence for a privilege prompt; none is shown here.
  VELM_CO_TAKE(prompt, call.arg<json::read_string>("prompt"));
  (void)prompt;
  std::shared_ptr<AppHandle> app = call.app_ptr();
  auto setup = [app] { return app->run_virtual_mic_setup(); };
  auto ran = co_await run_blocking_step(std::move(setup));
  if (!ran) co_return std::unexpected(reject(ran.error()));
  // A set-up whose outcome is unknown is an error, never "installed".
  if (!*ran) co_return std::unexpected(reject(AppError{"internal", ran->error()}));
  co_return setup_reply(**ran);
}

}  // namespace

void register_driver_commands(CommandTable& table) {
  table.task("install_virtual_mic", install_virtual_mic);
}

}  // namespace velm::commands
