// Which translation providers may serve a side, in the order they are tried.
#pragma once

#include <memory>
#include <vector>

#include "velm/shared-types/language.h"
#include "velm/shared-types/settings.h"
#include "velm/shared-types/stream_side.h"
#include "velm/velm-engine/engine.h"

namespace velm::engine {

class ProviderChoice {
 public:
  ProviderChoice(std::shared_ptr<ProviderCredentialSource> credentials, ProviderBuilder build,
                 providers::NetConfig net, bool allow_mock);

  // The kinds with usable credentials, in kind order.
  [[nodiscard]] std::vector<ProviderKind> configured_kinds() const;
  // The built providers that serve the pair, in the order the region, the
  // side and its needs give; the mock only when nothing is configured and
  // the mock is allowed.
  [[nodiscard]] std::vector<std::shared_ptr<providers::Provider>> select(Region region, StreamSide side,
                                                                         Language source, Language target,
                                                                         bool voice_clone,
                                                                         bool side_has_terms) const;

 private:
  std::shared_ptr<ProviderCredentialSource> credentials_;
  ProviderBuilder build_;
  providers::NetConfig net_;  // handed unchanged to every build
  bool allow_mock_;
};

}  // namespace velm::engine
