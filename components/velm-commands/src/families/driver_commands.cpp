// The virtual microphone's set-up. On this platform the "driver" is the
// program's own pair of sound-server devices: the set-up creates them at user
// level, with no installer, no raised privileges and no path taken from the
// caller. (Its status, get_driver_status, answers with the dispatcher's
// small queries.)
#include <fmt/format.h>

#include "support.h"
#include "velm/shared-types/log.h"
#include "velm/velm-platform/virtual_mic_setup.h"

namespace velm::commands {

namespace {

using platform::VirtualMicSetupCode;

// True once the devices are made (listed now or a moment later); a set-up
// that could not make them answers why, for the page to show.
Reply setup_reply(int code) {
  if (code == static_cast<int>(VirtualMicSetupCode::ready)) {
    velm::log::info(commands_log(), "virtual microphone created");
    return std::string("true");
  }
  if (code == static_cast<int>(VirtualMicSetupCode::not_yet_listed)) {
    velm::log::info(commands_log(), "virtual microphone created; the sound server has not listed it yet");
    return std::string("true");
  }
  velm::log::warn(commands_log(), "virtual microphone set-up failed", velm::log::kv("code", code));
  if (code == static_cast<int>(VirtualMicSetupCode::no_sound_server)) {
    return std::unexpected(reject(AppError{"audio.no_sound_server", "no sound server for the virtual microphone"}));
  }
  if (code == static_cast<int>(VirtualMicSetupCode::not_created)) {
    return std::unexpected(reject(AppError{"internal", "the sound server refused to create the virtual microphone"}));
  }
  return std::unexpected(reject(AppError{"internal", fmt::format("the virtual microphone set-up failed with code {}", code)}));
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
