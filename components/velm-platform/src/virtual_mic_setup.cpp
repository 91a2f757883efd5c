/*
 * Creates the virtual microphone's devices on the sound server, then waits until lookups can see
 * them. The outcome is a VirtualMicSetupCode, which run_virtual_mic_setup turns into an int after
 * opening a world of its own. Time comes from the clock passed in, so the wait follows that clock.
 */
#include "velm/velm-platform/virtual_mic_setup.h"

#include "velm/shared-types/log.h"
#include "velm/velm-platform/endpoints.h"

namespace velm::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetry = 500ms;
constexpr auto kGiveUp = 20s;

spdlog::logger& setup_log() {
  static const auto log = velm::log::logger("velm_platform::setup");
  return *log;
}

// Both directions must be found, and the endpoint picked by prefix must also carry the exact
// expected name. A device that shares only the prefix keeps this false.
bool listed(DeviceWorld& world) {
  const auto feed = find_endpoint_by_prefix(world, Flow::Render, kFeedPrefixes);
  const auto mic = find_endpoint_by_prefix(world, Flow::Capture, kMicPrefixes);
  return feed && mic && feed->name == kFeedName && mic->name == kMicName;
}

}  // namespace

VirtualMicSetupCode setup_virtual_mic(DeviceWorld& world, runtime::Clock& clock) {
  if (auto reachable = world.reachable(); !reachable) {
    velm::log::warn(setup_log(), "no sound server for the virtual microphone", velm::log::kv("error", reachable.error()));
    return VirtualMicSetupCode::no_sound_server;
  }
  if (auto created = ensure_virtual_mic(world); !created) {
    velm::log::warn(setup_log(), "virtual microphone not created", velm::log::kv("error", created.error()));
    return VirtualMicSetupCode::not_created;
  }
  // The deadline is set after creation, so time spent creating is not counted. With 500 ms sleeps,
  // 20 s allows about 40 retries. Looking before testing the deadline gives one last look after
  // the final sleep.
  const auto give_up = clock.now() + kGiveUp;
  while (!listed(world)) {
    if (clock.now() >= give_up) return VirtualMicSetupCode::not_yet_listed;
    clock.sleep_for(kRetry);
  }
  velm::log::info(setup_log(), "virtual microphone ready");
  return VirtualMicSetupCode::ready;
}

int run_virtual_mic_setup(PulseWorldOptions options) {
  auto world = pulse_world_new(std::move(options));
  if (!world) {
    velm::log::warn(setup_log(), "no sound server for the virtual microphone", velm::log::kv("error", world.error()));
    return static_cast<int>(VirtualMicSetupCode::no_sound_server);
  }
  return static_cast<int>(setup_virtual_mic(**world, *runtime::system_clock()));
}

}  // namespace velm::platform
