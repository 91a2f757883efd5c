#pragma once

// A scripted Seed speech-translation server on 127.0.0.1, on top of the
// loopback WebSocket server: it reads the client's requests with libprotobuf
// (not with the codec under test) and answers with responses built the same
// way. The test steers it from its own thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "seed_oracle.pb.h"
#include "ws_server.h"

namespace velm::providers::seed_loopback {

using namespace std::chrono_literals;
namespace oracle = velm::seed_oracle;

// One request as it came over the wire.
struct Request {
  std::string bytes;
  oracle::TranslateRequest message;
};

// libprotobuf's bytes of `message` with map entries in key order, the
// order the codec under test writes them in.
std::string deterministic_bytes(const google::protobuf::MessageLite& message);

class Peer {
 public:
  explicit Peer(std::shared_ptr<loopback::Connection> connection) : connection_(std::move(connection)) {}

  const loopback::UpgradeRequest& upgrade() const { return connection_->request(); }
  loopback::Connection& connection() { return *connection_; }

  // The next binary message read as a request; none on time-out, on any
  // other frame, or when it does not parse.
  std::optional<Request> next_request(std::chrono::milliseconds limit = 5s);
  // The next request, which must carry `event`; none otherwise.
  std::optional<Request> expect(std::uint32_t event, std::chrono::milliseconds limit = 5s);

  void send(const oracle::TranslateResponse& response);
  // A response carrying only an event number (and a text, when given).
  void send_event(std::uint32_t event, std::string_view text = {});
  // A failure response: event with status code and message.
  void send_status(std::uint32_t event, std::uint32_t status, std::string_view message);
  // Speech of a voice event.
  void send_voice(std::uint32_t event, std::string_view data);

 private:
  std::shared_ptr<loopback::Connection> connection_;
};

class SeedServer {
 public:
  SeedServer() = default;
  // ws://127.0.0.1:<port>/api/v4/ast/v2/translate
  std::string url() const { return server_.url("/api/v4/ast/v2/translate"); }
  loopback::Server& raw() { return server_; }

  // The next connection; none when none came within `limit`.
  std::optional<Peer> accept(std::chrono::milliseconds limit = 5s);
  // Accepts, reads StartSession and answers SessionStarted.
  std::optional<Peer> accept_started(std::chrono::milliseconds limit = 5s);

 private:
  loopback::Server server_;
};

}  // namespace velm::providers::seed_loopback
