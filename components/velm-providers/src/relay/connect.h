#pragma once

// A Qwen session over the relay: the credentials, the link, the
// session.created / session.update / session.updated handshake over it, and
// the task that then carries the session (20 ms both ways).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qwen/messages.h"
#include "relay/aoq_client.h"
#include "velm/velm-providers/provider.h"

namespace velm::providers::relay {

struct RelayConnectInput {
  SessionRequest request;
  bool managed = false;                        // the account's managed stream
  std::optional<std::string> api_key;          // secret
  std::optional<std::string> credentials_url;  // the relay-credential request
  NetConfig net;
  std::string session_update;         // the prepared session.update text
  std::vector<std::string> warnings;  // offered after Started
};

// Opens the session; every failure after the link opened closes it first.
runtime::Async<std::expected<ProviderSession, ProviderError>> aoq_connect(RelayConnectInput in);

// The failure a relay event means, if it means one: a disconnection, or an
// audio-device error (codes 120 to 127).
std::optional<ProviderError> aoq_event_error(const AoqEvent& event);
// A service message from the link; none (logged unless not UTF-8) when it
// is no server event.
std::optional<qwen::ServerEvent> parse_aoq_data(std::string_view bytes);
// Writes `event` as JSON text and hands it to the link.
std::optional<ProviderError> send_client_event(AoqLink& link, const qwen::ClientEvent& event);
// Releases the link on a blocking worker thread and waits for that.
runtime::Async<void> close_aoq_link(std::unique_ptr<AoqLink> link);

// What the relay task owns from its start to its end.
struct RelayTaskInput {
  Language target = Language::en;  // the normaliser's
  std::unique_ptr<AoqLink> link;
  runtime::Receiver<AoqEvent> link_events;
};
// The relay session task's body: runs until the session ends.
runtime::Async<void> aoq_session_task(RelayTaskInput input, runtime::Receiver<UplinkAudio> uplink,
                                      runtime::Receiver<SessionControl> control,
                                      runtime::Sender<ProviderEvent> events);

}  // namespace velm::providers::relay
