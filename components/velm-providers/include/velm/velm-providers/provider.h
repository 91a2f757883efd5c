#pragma once

// The one interface through which the session engine reaches every cloud
// translation service, and the three channels of a live session.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "velm/shared-types/language.h"
#include "velm/shared-types/provider_kind.h"
#include "velm/velm-providers/events.h"
#include "velm/velm-providers/provider_error.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/wait.h"

namespace velm::providers {

inline constexpr std::size_t kUplinkCapacity = 100;  // 2 s of 20 ms buffers
inline constexpr std::size_t kEventCapacity = 512;
inline constexpr std::size_t kControlCapacity = 16;

// What a successful connect yields; the engine's stream task holds all three
// ends, and dropping them lets the session go.
struct ProviderSession {
  runtime::Sender<UplinkAudio> uplink;
  runtime::Receiver<ProviderEvent> events;
  runtime::Sender<SessionControl> control;
};

std::pair<runtime::Sender<UplinkAudio>, runtime::Receiver<UplinkAudio>> new_uplink_channel();
std::pair<runtime::Sender<ProviderEvent>, runtime::Receiver<ProviderEvent>> new_event_channel();
std::pair<runtime::Sender<SessionControl>, runtime::Receiver<SessionControl>> new_control_channel();

// A provider object: immutable after construction, shared by reference
// count, usable from any thread. `connect` may be called any number of
// times; each call opens one independent session.
class Provider : public std::enable_shared_from_this<Provider> {
 public:
  virtual ~Provider() = default;

  // The diagnostic form: type name and fields in braces; never a secret.
  virtual void describe(std::string& out) const = 0;
  virtual ProviderKind kind() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;
  // Whether `source` (none: auto-detect) can be translated into `target`.
  virtual bool supports_pair(std::optional<Language> source, Language target) const = 0;
  // Opens one live session. Nothing happens until the result is awaited;
  // the request is copied.
  virtual runtime::Async<std::expected<ProviderSession, ProviderError>> connect(const SessionRequest& request) = 0;
};

}  // namespace velm::providers
