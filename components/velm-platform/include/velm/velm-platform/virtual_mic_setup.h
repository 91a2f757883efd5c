// The set-up mode of the desktop program for the virtual microphone: it
// creates "Velmora Feed" and "Velmora Mic" at user level (no driver, no
// raised privileges, no restart) and waits until the server lists both under
// their names. Its result is the mode's exit code.
#pragma once

#include "velm/velm-platform/device_world.h"
#include "velm/velm-platform/pulse_world.h"
#include "velm/velm-runtime/clock.h"

namespace velm::platform {

enum class VirtualMicSetupCode : int {
  ready = 0,          // created and listed under its names
  not_yet_listed = 3,  // created, but the server did not list it within 20 s
  no_sound_server = 4,
  not_created = 5,     // the server refused to create a device
};

// On the given world; retries the listing every 0.5 s on `clock`.
VirtualMicSetupCode setup_virtual_mic(DeviceWorld& world, runtime::Clock& clock);
// On the sound server: what the desktop program runs for its set-up mode
// (`--setup-virtual-cable`), or calls in-process.
int run_virtual_mic_setup(PulseWorldOptions options = {});

}  // namespace velm::platform
