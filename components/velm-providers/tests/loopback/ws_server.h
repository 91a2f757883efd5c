#pragma once

// A scripted WebSocket server on 127.0.0.1 for the provider tests. It runs
// its own I/O thread; the test steers it from its own thread with blocking
// calls, so that a test can drive the client on virtual time while the wire
// stays real. A wait for what the client sends has no bound of its own (the
// test runner's time-out catches a hang); a limit, where given, is only for
// showing that nothing came.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velm::providers::loopback {

using namespace std::chrono_literals;

// A certificate authority and a server certificate for "localhost" and
// 127.0.0.1 signed by it, made with OpenSSL when the test runs.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
TestCertificates make_test_certificates();

// The client's upgrade request as the server read it.
struct UpgradeRequest {
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
};

// One thing the client sent, or the end of the connection.
struct Received {
  enum class Type { Text, Binary, Close, Disconnected } type = Type::Disconnected;
  std::string data;                // payload of a text or binary message
  std::uint16_t close_code = 0;    // of a close frame
  std::string close_reason;        // of a close frame
  std::chrono::steady_clock::time_point at;  // real time of arrival
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual const UpgradeRequest& request() const = 0;
  // The next message, close frame or disconnection from the client; none
  // when nothing came within `limit`.
  virtual std::optional<Received> next(std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  // The next message, which must be text; none otherwise or on time-out.
  std::optional<std::string> next_text(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(std::string_view bytes) = 0;
  // Sends a close frame (and answers the client's close, if one comes).
  virtual void close(std::uint16_t code, std::string_view reason) = 0;
  // While held, nothing is read from the client, so its pings go
  // unanswered.
  virtual void hold_reads(bool held) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // Writes bytes straight onto the stream below the WebSocket layer, for
  // malformed frames.
  virtual void send_raw(std::string_view bytes) = 0;
};

class Server {
 public:
  enum class Tls { off, on };
  // `port` 0 takes a free one; a given port lets a test bring a server back
  // where its clients knew it.
  explicit Server(Tls tls = Tls::off, std::uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>" or "wss://localhost:<port><path>".
  std::string url(std::string_view path = "/") const;
  // The root that signed the server's certificate (TLS only).
  const std::string& ca_pem() const;

  // The next upgrade request is answered with this HTTP response instead.
  void reject_next(unsigned status, std::string body);
  // The next TCP connection is accepted and never answered.
  void stall_next();
  // The next upgraded connection; none when none came within `limit`.
  std::shared_ptr<Connection> accept(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The upgrade request of the latest rejected handshake.
  std::optional<UpgradeRequest> last_rejected() const;
  // TCP connections accepted so far.
  int tcp_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm::providers::loopback
