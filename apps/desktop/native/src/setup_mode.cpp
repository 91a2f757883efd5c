#include "velm/desktop/setup_mode.h"

#include <filesystem>
#include <system_error>

#include "velm/velm-platform/endpoints.h"

namespace velm::desktop {

namespace {

using platform::Flow;

// Both parts, under our names or a cable driver's (the feed worker takes either).
bool virtual_mic_present(platform::DeviceWorld& world) {
  return platform::find_endpoint_by_prefix(world, Flow::Render, platform::kFeedPrefixes) &&
         platform::find_endpoint_by_prefix(world, Flow::Capture, platform::kMicPrefixes);
}

}  // namespace

bool wants_setup_mode(std::span<const std::string> args) { return args.size() >= 2 && args[1] == setup_mode_flag; }

int run_setup_mode(std::span<const std::string> args, const SetupModeParts& parts) {
  if (args.size() < 3) return 2;
  if (args[2].empty()) return 1;
  std::error_code error;
  (void)std::filesystem::absolute(args[2], error);
  if (error) return 1;

  std::shared_ptr<platform::DeviceWorld> world = parts.connect();
  if (!world) return 1;
  if (!virtual_mic_present(*world) && !platform::ensure_virtual_mic(*world)) return 1;

  const runtime::TimePoint start = parts.clock->now();
  // The server may take a moment to list what it just made.
  while (!virtual_mic_present(*world)) {
    if (parts.clock->now() - start >= parts.naming_limit) return 3;
    parts.clock->sleep_for(parts.retry_every);
  }
  return 0;
}

}  // namespace velm::desktop
