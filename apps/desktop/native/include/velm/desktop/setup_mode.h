// `velm_desktop --setup-virtual-cable <installer>`: puts the virtual
// microphone in place and ends with an exit code, with no window, no log
// and no output. On this desktop the microphone is made at user level on
// the sound server, so nothing is installed from the path: it is checked,
// and the microphone is created instead.
//
// Exit codes: 0 done; 1 the path or the creation failed; 2 no path given;
// 3 the devices did not show within 20 s.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "velm/velm-runtime/clock.h"

namespace velm::platform {
class DeviceWorld;
}

namespace velm::desktop {

inline constexpr std::string_view setup_mode_flag = "--setup-virtual-cable";

// Whether the command line (program path first) asks for the set-up mode:
// the first argument, byte for byte.
bool wants_setup_mode(std::span<const std::string> args);

struct SetupModeParts {
  // The sound server; none when it cannot be reached.
  std::function<std::shared_ptr<platform::DeviceWorld>()> connect;
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  std::chrono::milliseconds naming_limit{20'000};  // how long the devices may take to show
  std::chrono::milliseconds retry_every{500};
};

// Runs the set-up mode on the command line (program path first).
int run_setup_mode(std::span<const std::string> args, const SetupModeParts& parts);

}  // namespace velm::desktop
