/*
 * Chooses which audio endpoint to use and keeps the virtual mic from taking over the default role.
 * Names are compared by prefix, ignoring ASCII case, and the order of the prefixes outranks the
 * order of the endpoints. Every lookup asks the DeviceWorld afresh and yields nullopt when nothing
 * fits.
 */
#include "velm/velm-platform/endpoints.h"

#include <algorithm>

namespace velm::platform {
namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool ascii_prefix_equal(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  // A prefix that ends inside a multi-byte character must not match. With bytes "Caf" C3 against
  // "Café" (43 61 66 C3 A9), the byte after the prefix is A9, a continuation byte, so the answer
  // is false.
  if (prefix.size() < name.size() && is_utf8_continuation(name[prefix.size()])) return false;
  return std::equal(prefix.begin(), prefix.end(), name.begin(),
                    [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
}

std::optional<EndpointInfo> find_endpoint_by_prefix(std::span<const EndpointInfo> endpoints,
                                                    std::span<const std::string> prefixes) {
  for (const std::string& prefix : prefixes) {
    const auto match = std::ranges::find_if(
        endpoints, [&](const EndpointInfo& endpoint) { return ascii_prefix_equal(endpoint.name, prefix); });
    // Returned as a copy, because callers pass a temporary endpoint list that is gone once the
    // call ends.
    if (match != endpoints.end()) return *match;
  }
  return std::nullopt;
}

std::optional<EndpointInfo> find_endpoint_by_prefix(DeviceWorld& world, Flow flow,
                                                    std::span<const std::string_view> prefixes) {
  const std::vector<std::string> owned(prefixes.begin(), prefixes.end());
  return find_endpoint_by_prefix(world.endpoints(flow), owned);
}

std::optional<EndpointInfo> resolve_output_endpoint(DeviceWorld& world, const OutputTarget& target) {
  if (const auto* by_prefix = std::get_if<ByPrefix>(&target)) {
    // No fallback here: if no prefix matches, the result stays empty rather than becoming the
    // default endpoint.
    return find_endpoint_by_prefix(world.endpoints(Flow::Render), by_prefix->prefixes);
  }
  const auto& choice = *std::get<FollowChoice>(target).choice;
  if (const auto preferred = choice.preferred.get()) {
    // A preferred endpoint that is absent falls through to the default. The stored choice is left
    // as it is, so it wins again once the endpoint is back.
    if (auto endpoint = world.endpoint(Flow::Render, *preferred)) return endpoint;
  }
  return world.default_endpoint(Flow::Render);
}

std::expected<void, AudioError> ensure_virtual_mic(DeviceWorld& world) {
  // Both defaults must be read before the creation, which may already change them.
  const auto before_sink = world.default_endpoint(Flow::Render);
  const auto before_source = world.default_endpoint(Flow::Capture);
  if (auto created = world.create_virtual_mic(); !created) return created;
  // A server that hands new devices the default role (PipeWire, or PulseAudio
  // with switch-on-connect) would route the user's own sound into the cable.
  const auto put_back = [&](Flow flow, const std::optional<EndpointInfo>& before,
                            std::string_view ours) -> std::expected<void, AudioError> {
    const auto now = world.default_endpoint(flow);
    // Restores only when our endpoint holds the role now and something else held it before, so a
    // default that moved to a third device meanwhile is left alone.
    if (!before || before->id == ours || !now || now->id != ours) return {};
    return world.set_default(flow, before->id);
  };
  if (auto sink = put_back(Flow::Render, before_sink, kFeedSinkId); !sink) return sink;
  return put_back(Flow::Capture, before_source, kMicSourceId);
}

}  // namespace velm::platform
