#pragma once

// The WebSocket connect that every provider shares, and the open connection
// that a session's tasks split between them. Beast stays inside ws.cpp: the
// connection is handed around through this small interface.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velm/velm-providers/provider_error.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/wait.h"

namespace velm::providers {

// The handshake request: the endpoint URL and the caller's own headers (set
// after the client's standard upgrade headers, replacing one of the same
// name).
struct WsHandshakeRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the server answered to the upgrade request.
struct WsResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One read from the connection.
struct WsRead {
  enum class Kind { text, binary, close, end, failed } kind = Kind::end;
  std::string payload;              // text or binary message
  std::uint16_t close_code = 1005;  // close frame; 1005 when it carried none
  std::string close_reason;
  ProviderError error;  // failed: mapped from the client's error
};

// An open WebSocket, plain or over TLS. The sending half (one task) and the
// receiving half (another task) share it: every operation runs on the
// connection's own strand, so one read and one write may be in flight at
// once from different tasks.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  virtual runtime::Async<WsRead> read() = 0;
  // Sends one text message; the error when sending failed.
  virtual runtime::Async<std::optional<ProviderError>> send_text(std::string text) = 0;
  // Sends one binary message; the error when sending failed.
  virtual runtime::Async<std::optional<ProviderError>> send_binary(std::string bytes) = 0;
  // Sends a ping carrying `payload` (at most 125 bytes).
  virtual runtime::Async<std::optional<ProviderError>> send_ping(std::string payload) = 0;
  // `handler` sees the payload of every pong. It runs on the connection's
  // strand while a read is in flight, so it must not block.
  virtual void on_pong(std::function<void(std::string_view payload)> handler) = 0;
  // Sends a close frame and waits for the peer's answer; callers bound it.
  virtual runtime::Async<void> close(std::uint16_t code, std::string reason) = 0;
  // Drops the connection at once, without a close frame. Any thread.
  virtual void shutdown() = 0;
  virtual const WsResponse& response() const = 0;
};

// Opens a WebSocket within 10 s ("connect timed out after 10s"). The proxy is
// not used: provider connections always go directly to the service.
runtime::Async<std::expected<std::shared_ptr<WsConnection>, ProviderError>> connect_ws_request(
    WsHandshakeRequest request, std::optional<std::string> https_proxy);

// Failure of `connect_websocket`.
struct WsConnectError {
  enum class Kind { network, config, http } kind = Kind::network;
  std::string message;  // network and config
  std::uint16_t status = 0;  // http
  std::string body;          // http: at most 512 characters
};

// A failed dial as the provider's error: `refused` reads the server's
// refusal of the upgrade, which each service words its own way; a bad
// address is unsupported, and the rest is the network's.
template <class Refused>
ProviderError connect_failure(const WsConnectError& error, Refused&& refused) {
  switch (error.kind) {
    case WsConnectError::Kind::http: return refused(error);
    case WsConnectError::Kind::config: return {ProviderErrorKind::Unsupported, error.message};
    case WsConnectError::Kind::network: break;
  }
  return {ProviderErrorKind::Network, error.message};
}

// Opens a WebSocket from a URL and header pairs (name, value) within
// `timeout`; the proxy is not used.
runtime::Async<std::expected<std::shared_ptr<WsConnection>, WsConnectError>> connect_websocket(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, std::chrono::nanoseconds timeout,
    std::optional<std::string> https_proxy);

// The HTTP status of a refused upgrade as an error: 401/403 Auth, 404
// Unsupported, 408 and 5xx Network, 429 RateLimited, else Protocol.
ProviderError http_status_to_provider_error(unsigned status, std::string_view body);

// Drops the connection once both tasks have let go of it.
class ConnectionShare {
 public:
  explicit ConnectionShare(std::shared_ptr<WsConnection> connection) : connection_(std::move(connection)) {}
  ~ConnectionShare() { connection_->shutdown(); }
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  WsConnection& operator*() const { return *connection_; }
  const std::shared_ptr<WsConnection>& get() const { return connection_; }

 private:
  std::shared_ptr<WsConnection> connection_;
};

// Reads frames into a channel, so that a session task can wait on frames and
// its other sources at once without losing one. Ends with the connection
// (after forwarding its last frame) or when the receiving task is gone.
runtime::Async<void> frame_pump(std::shared_ptr<WsConnection> connection, runtime::Sender<WsRead> frames);

// Whether `value` may be an HTTP header value: no byte below 32 except tab,
// and no 127.
bool valid_header_value(std::string_view value);

}  // namespace velm::providers
