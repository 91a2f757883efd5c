#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velm::providers {

// What went wrong with a provider. The session engine only looks at the kind
// to choose between reopening the same provider and moving on to the next one.
enum class ProviderErrorKind : std::uint8_t {
  Auth,           // the service refused the credentials or the permission
  NotConfigured,  // a credential the provider needs is absent; message names it
  RateLimited,    // rate limit, quota or exhausted resources
  Network,        // connection failed or dropped, transport or server fault
  Protocol,       // unexpected data, or the request was refused as malformed
  Unsupported,    // language, model, feature or configuration value
  SessionEnded,   // the service ended the session
};

// Bit set over the kind numbers of the kinds the engine retries.
inline constexpr std::uint32_t kTransientKinds = 0x5c;

struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::Network;
  std::string message;

  // Prefix of the display text, e.g. "rate limited: ".
  static std::string_view prefix(ProviderErrorKind kind);
  // The display text: the kind's prefix followed by the message.
  std::string display() const;
  // RateLimited, Network, Protocol and SessionEnded: reopen the same provider.
  bool is_transient() const { return (kTransientKinds >> static_cast<unsigned>(kind)) & 1u; }

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

std::ostream& operator<<(std::ostream& out, const ProviderError& error);

// The error detail of an OpenAI "error" server event, as the classifier reads
// it: absent type and message are empty.
struct OpenAiErrorInput {
  std::string type;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> param;
};

// A received WebSocket close frame.
struct CloseFrameInput {
  std::uint16_t code = 1005;
  std::string reason;
};

// Sorts an error event of the OpenAI realtime service.
ProviderError classify_openai_error(const OpenAiErrorInput& detail);
// Sorts a close frame of the OpenAI or Gemini service.
ProviderError classify_provider_error(const CloseFrameInput& frame);

}  // namespace velm::providers
