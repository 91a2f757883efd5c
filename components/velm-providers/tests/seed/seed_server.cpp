/*
 * Lets a test play the service's half of a session by turning loopback WebSocket frames into
 * protobuf messages and back. SeedServer wraps an accepted connection in a Peer, which reads
 * requests from it and builds replies with the generated classes. A wait that brings nothing
 * usable yields an empty optional instead of a test failure, so callers have to check the result.
 */
#include "seed_server.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace velm::providers::seed_loopback {

std::string deterministic_bytes(const google::protobuf::MessageLite& message) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  // The coded stream takes more of the string than it fills. Trim gives the unused tail back now;
  // the destructor would do so only after out has become the return value.
  coded.Trim();
  return out;
}

std::optional<Request> Peer::next_request(std::chrono::milliseconds limit) {
  auto received = connection_->next(limit);
  if (!received || received->type != loopback::Received::Type::Binary) return std::nullopt;
  Request out;
  out.bytes = std::move(received->data);
  if (!out.message.ParseFromString(out.bytes)) return std::nullopt;
  return out;
}

std::optional<Request> Peer::expect(std::uint32_t event, std::chrono::milliseconds limit) {
  auto request = next_request(limit);
  // A request with another event is dropped, not put back, so a failed expect uses it up.
  if (!request || request->message.event() != event) return std::nullopt;
  return request;
}

void Peer::send(const oracle::TranslateResponse& response) { connection_->send_binary(response.SerializeAsString()); }

void Peer::send_event(std::uint32_t event, std::string_view text) {
  oracle::TranslateResponse response;
  response.set_event(event);
  response.set_text(std::string(text));
  send(response);
}

void Peer::send_status(std::uint32_t event, std::uint32_t status, std::string_view message) {
  oracle::TranslateResponse response;
  response.set_event(event);
  response.mutable_response_meta()->set_status_code(status);
  response.mutable_response_meta()->set_message(std::string(message));
  send(response);
}

void Peer::send_voice(std::uint32_t event, std::string_view data) {
  oracle::TranslateResponse response;
  response.set_event(event);
  response.set_data(std::string(data));
  send(response);
}

std::optional<Peer> SeedServer::accept(std::chrono::milliseconds limit) {
  auto connection = server_.accept(limit);
  if (!connection) return std::nullopt;
  return Peer(std::move(connection));
}

std::optional<Peer> SeedServer::accept_started(std::chrono::milliseconds limit) {
  auto peer = accept(limit);
  // limit covers the accept alone; the request has its own default of 5 s on top.
  if (!peer || !peer->expect(100)) return std::nullopt;
  peer->send_event(150);
  return peer;
}

}  // namespace velm::providers::seed_loopback
