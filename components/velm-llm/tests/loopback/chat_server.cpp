/*
 * Plays back queued replies to whatever requests arrive, on top of a general loopback HTTP server.
 * push_reply fills the queue from the test's side and the fallback handler empties it, one reply
 * per request, with a mutex between them. Reading requests, counting them and releasing held ones
 * is passed straight to the inner server.
 */
#include "chat_server.h"

#include <boost/json.hpp>

namespace velm::llm::loopback {

std::string chat_completion_json(std::string_view content) {
  boost::json::object message{{"role", "assistant"}, {"content", content}};
  boost::json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  boost::json::object reply{{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"choices", boost::json::array{choice}}};
  return boost::json::serialize(reply);
}

// Reply adds no data to its base, so nothing is lost when push_reply takes it as a plain Response.
Reply Reply::answer(std::string_view content) { return Reply{json(200, chat_completion_json(content))}; }

ChatServer::ChatServer() {
  server_.fallback([this](const ReceivedRequest&) {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) return loopback_http::Response::json(500, "no reply scripted");
    // Taken and removed under one lock, so two requests cannot receive the same reply.
    loopback_http::Response reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  });
}

ChatServer::~ChatServer() = default;

std::uint16_t ChatServer::port() const { return server_.port(); }

std::string ChatServer::base_url(std::string_view path) const { return server_.origin() + std::string(path); }

void ChatServer::push_reply(loopback_http::Response reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::optional<ReceivedRequest> ChatServer::next_request(std::chrono::milliseconds limit) {
  return server_.next_request("", "", limit);
}

void ChatServer::release_held() { server_.release_held(); }

std::size_t ChatServer::request_count() const { return server_.request_count(); }

}  // namespace velm::llm::loopback
