#pragma once

// The platform relay ("aoq") uplink client, which a Qwen session can use in
// place of its WebSocket. The client is an opaque vendor component: this
// program only opens links through it, feeds them audio and client events,
// and reads back the service's events and translated speech.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velm/shared-types/stream_side.h"
#include "velm/velm-providers/credentials.h"
#include "velm/velm-providers/provider_error.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/wait.h"

namespace velm::providers::relay {

struct RelayEndpoint {
  std::string host;
  std::int32_t port = 0;
  std::int32_t tcp_port = 0;
  std::int32_t route_index = 0;  // the reply's, or the position in the list
  friend bool operator==(const RelayEndpoint&, const RelayEndpoint&) = default;
};

// What a link is opened with.
struct AoqConfig {
  std::string client_token;  // secret: never logged
  std::string session_id;
  std::string cert_fingerprint;   // may be empty
  std::string workspace_id_hash;  // may be empty
  std::vector<RelayEndpoint> endpoints;
  std::uint32_t output_sample_rate = 24000;  // of the speech read_audio gives
  friend bool operator==(const AoqConfig&, const AoqConfig&) = default;
};

namespace aoq {
struct Data {  // one text message of the service (a Qwen server event)
  std::string bytes;
};
struct Disconnected {  // the link is gone
  std::string reason;
};
struct Error {  // codes 120 to 127: the audio device; 121: no microphone access
  std::int32_t code = 0;
  std::string message;
};
struct Warning {
  std::int32_t code = 0;
  std::string message;
};
}  // namespace aoq
using AoqEvent = std::variant<aoq::Data, aoq::Disconnected, aoq::Error, aoq::Warning>;

// One open relay session. Its calls return at once; releasing it may block,
// so callers release it on a blocking worker thread.
class AoqLink {
 public:
  virtual ~AoqLink() = default;
  // Once, after the service confirmed the session configuration.
  virtual std::optional<ProviderError> start() = 0;
  // 16-bit mono samples at 16 kHz.
  virtual std::optional<ProviderError> push_audio(std::span<const std::int16_t> samples) = 0;
  // One client event as UTF-8 JSON.
  virtual std::optional<ProviderError> send_text(std::string_view json) = 0;
  // Appends the translated speech ready now (16-bit mono at 24 kHz).
  virtual void read_audio(std::vector<std::int16_t>& out) = 0;
};

// The relay client a build may hand in through `NetConfig::aoq`.
class AoqClient : public AoqUplinkClient {
 public:
  // Opens a link; its events arrive in order on `events` (from any thread)
  // while it lives, and the channel closing means the link is gone.
  virtual std::expected<std::unique_ptr<AoqLink>, ProviderError> open(const AoqConfig& config,
                                                                      runtime::Sender<AoqEvent> events) = 0;
};

// A managed credential source that can also issue relay credentials.
class ManagedRelaySource {
 public:
  virtual ~ManagedRelaySource() = default;
  virtual runtime::Async<std::expected<AoqConfig, ProviderError>> relay_config(StreamSide side) = 0;
};

// The relay client of `net`, when it hands one in.
std::shared_ptr<AoqClient> relay_client(const NetConfig& net);
// The relay credentials of the account's managed source, when it issues them.
std::shared_ptr<ManagedRelaySource> managed_relay(const NetConfig& net);

}  // namespace velm::providers::relay
