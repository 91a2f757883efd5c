// Which endpoint a worker uses: the user's choice of listening output, the
// device-change counter, and the virtual microphone's names.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velm/velm-platform/device_world.h"

namespace velm::platform {

// The virtual microphone on the sound server. The names double as the
// prefixes the feed worker looks for (ours first, then a cable driver's).
inline constexpr std::string_view kFeedSinkId = "velmora_feed";
inline constexpr std::string_view kMicSourceId = "velmora_mic";
inline constexpr std::string_view kFeedName = "Velmora Feed";
inline constexpr std::string_view kMicName = "Velmora Mic";
inline constexpr std::array<std::string_view, 2> kFeedPrefixes = {"Velmora Feed", "CABLE Input"};
inline constexpr std::array<std::string_view, 2> kMicPrefixes = {"Velmora Mic", "CABLE Output"};
// Render endpoints the user is never offered as a listening output.
inline constexpr std::array<std::string_view, 3> kCableRenderPrefixes = {"Velmora Feed", "CABLE Input",
                                                                         "CABLE In 16ch"};

// A text behind its own short lock; no device call runs under it.
class SharedText {
 public:
  [[nodiscard]] std::optional<std::string> get() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    const std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  std::optional<std::string> value_;
};

// The listening-output choice, shared by the backend and the voice workers.
struct OutputChoice {
  explicit OutputChoice(std::shared_ptr<DeviceCounter> counter) : generation(std::move(counter)) {}

  SharedText preferred;                     // endpoint id the user chose; none: the default output
  std::shared_ptr<DeviceCounter> generation;  // the device-change counter
  SharedText current;                       // endpoint the listening output plays to now
};

// What a playback worker plays to.
struct FollowChoice {
  std::shared_ptr<OutputChoice> choice;
};
struct ByPrefix {
  std::vector<std::string> prefixes;  // tried in order
};
using OutputTarget = std::variant<FollowChoice, ByPrefix>;

// The name begins with the prefix, the letters A-Z compared without case and
// every other byte exactly; the prefix must end on a character boundary.
bool ascii_prefix_equal(std::string_view name, std::string_view prefix);

// The first endpoint (list order) matching the first prefix that matches any:
// prefix order wins over list order. An empty prefix matches the first one.
std::optional<EndpointInfo> find_endpoint_by_prefix(std::span<const EndpointInfo> endpoints,
                                                    std::span<const std::string> prefixes);
std::optional<EndpointInfo> find_endpoint_by_prefix(DeviceWorld& world, Flow flow,
                                                    std::span<const std::string_view> prefixes);

// The endpoint a playback worker plays to: the prefixes' match, or the
// preferred output while it is active, else the default output.
std::optional<EndpointInfo> resolve_output_endpoint(DeviceWorld& world, const OutputTarget& target);

// Creates the virtual microphone when a part is missing, then puts back the
// user's default devices if the server made the new parts the defaults.
std::expected<void, AudioError> ensure_virtual_mic(DeviceWorld& world);

}  // namespace velm::platform
