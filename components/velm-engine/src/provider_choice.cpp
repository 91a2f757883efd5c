/*
 * Turns the stored credentials into a ranked list of built providers for one side of a session. It
 * first finds the kinds with usable credentials, then picks an order from the region, the side and
 * its needs, and last builds each configured kind in that order, keeping those that support the
 * language pair. The credential source is asked again on every call, since no result is kept
 * between calls.
 */
#include "provider_choice.h"

#include <algorithm>

#include "common.h"
#include "velm/shared-types/log.h"
#include "velm/velm-providers/factory.h"

namespace velm::engine {

// An empty builder falls back to the factory's own function.
ProviderChoice::ProviderChoice(std::shared_ptr<ProviderCredentialSource> credentials, ProviderBuilder build,
                               providers::NetConfig net, bool allow_mock)
    : credentials_(std::move(credentials)),
      build_(build ? std::move(build) : ProviderBuilder(&providers::build_provider)),
      net_(std::move(net)),
      allow_mock_(allow_mock) {}

std::vector<ProviderKind> ProviderChoice::configured_kinds() const {
  std::vector<ProviderKind> kinds;
  for (ProviderKind kind : {ProviderKind::openai, ProviderKind::gemini, ProviderKind::qwen, ProviderKind::seed}) {
    const std::optional<providers::ProviderCredentials> credentials = credentials_->credentials(kind);
    if (credentials && providers::credentials_configured(kind, *credentials)) kinds.push_back(kind);
  }
  return kinds;
}

std::vector<std::shared_ptr<providers::Provider>> ProviderChoice::select(Region region, StreamSide side,
                                                                         Language source, Language target,
                                                                         bool voice_clone,
                                                                         bool side_has_terms) const {
  const std::vector<ProviderKind> configured = configured_kinds();
  const auto has = [&](ProviderKind k) { return std::ranges::find(configured, k) != configured.end(); };

  std::vector<ProviderKind> order;
  // With auto, Seed alone or Seed with Qwen gives the china order; adding an OpenAI or Gemini key
  // moves the user to the orders below, where Seed is not tried.
  if (region == Region::china ||
      (region == Region::auto_ && has(ProviderKind::seed) && !has(ProviderKind::openai) &&
       !has(ProviderKind::gemini))) {
    order = {ProviderKind::qwen, ProviderKind::seed};
  } else if (side == StreamSide::me && (voice_clone || side_has_terms)) {
    order = {ProviderKind::qwen, ProviderKind::openai, ProviderKind::gemini};
  } else {
    order = {ProviderKind::openai, ProviderKind::gemini, ProviderKind::qwen};
  }

  std::vector<std::shared_ptr<providers::Provider>> candidates;
  for (ProviderKind kind : order) {
    if (!has(kind)) continue;
    // This is a second read of the source, so credentials removed since the first one reach the
    // builder as an empty set.
    const providers::ProviderCredentials credentials =
        credentials_->credentials(kind).value_or(providers::ProviderCredentials{});
    auto built = build_(kind, credentials, net_);
    if (built && (*built)->supports_pair(source, target)) candidates.push_back(std::move(*built));
  }
  // A user with a configured kind that lacks this pair gets an empty list, not the mock.
  if (candidates.empty() && configured.empty() && allow_mock_) {
    velm::log::info(engine_log(), "no provider configured, using mock provider",
                    velm::log::kv("stream", fmt_stream_side(side)));
    auto mock = build_(ProviderKind::mock, providers::ProviderCredentials{}, net_);
    if (mock) candidates.push_back(std::move(*mock));
  }
  return candidates;
}

}  // namespace velm::engine
