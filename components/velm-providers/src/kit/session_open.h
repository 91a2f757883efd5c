#pragma once

// The last steps of every provider's connect, once the service has accepted
// the session: the three channels, `Started` and the preparation warnings
// offered without waiting, the session's tasks under a supervisor, and the
// "session opened" line.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-runtime/task_set.h"

namespace velm::providers {

// What the session's tasks own of the channels, and their shared stop.
struct SessionEnds {
  runtime::Receiver<UplinkAudio> uplink;
  runtime::Sender<ProviderEvent> events;
  runtime::Receiver<SessionControl> control;
  runtime::CancellationToken cancel;
};

struct SessionOpening {
  std::string_view provider;  // "openai": texts, log fields and the supervisor
  std::shared_ptr<spdlog::logger> log;
  const SessionRequest* request = nullptr;
  std::optional<std::string> session_id;  // carried by `Started`
  std::vector<std::string> warnings;      // offered after `Started`, in order
  // Where voice presets are unsupported: the voice used instead ("its
  // adaptive voice"); empty when presets are honoured.
  std::string_view preset_fallback;
  // False: glossary and context are not sent, which a debug line records.
  bool takes_glossary = false;
};

// "<provider> cannot translate Some(\"en\") into de" (None for auto-detect).
ProviderError pair_refusal(std::string_view provider, const SessionRequest& request);

// "<provider>-" and 8 random hexadecimal digits: the prefix of the item ids
// a session makes up.
std::string session_label(std::string_view provider);

struct SessionChannels {
  ProviderSession session;  // the engine's ends
  SessionEnds ends;
};
// Makes the channels and offers `Started` and the warnings.
SessionChannels open_session_channels(const SessionOpening& opening);
// Runs the supervisor of `tasks` detached and logs "session opened".
void supervise_session(runtime::Runtime& rt, std::unique_ptr<runtime::TaskSet> tasks,
                       runtime::CancellationToken cancel, const SessionOpening& opening);

// The whole tail: `spawn(TaskSet&, SessionEnds)` starts the session's tasks.
template <class Spawn>
ProviderSession start_session(runtime::Runtime& rt, const SessionOpening& opening, Spawn&& spawn) {
  SessionChannels channels = open_session_channels(opening);
  auto tasks = std::make_unique<runtime::TaskSet>(rt);
  runtime::CancellationToken cancel = channels.ends.cancel;
  std::forward<Spawn>(spawn)(*tasks, std::move(channels.ends));
  supervise_session(rt, std::move(tasks), std::move(cancel), opening);
  return std::move(channels.session);
}

}  // namespace velm::providers
