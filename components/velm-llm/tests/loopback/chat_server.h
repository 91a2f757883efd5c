// A scripted chat-completions server on 127.0.0.1 (plain HTTP) for the
// tests of the chat client and of the polish task. It runs its own I/O
// thread; the test queues replies and reads the requests exactly as they
// arrived, with blocking calls that take a real-time limit.
#pragma once

#include <velm/loopback-http/server.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velm::llm::loopback {

using namespace std::chrono_literals;

using ReceivedRequest = loopback_http::Request;

struct Reply : loopback_http::Response {
  // A 200 whose first choice says `content`.
  static Reply answer(std::string_view content);
};

// {"id":..,"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":..}}]}
std::string chat_completion_json(std::string_view content);

class ChatServer {
 public:
  ChatServer();
  ~ChatServer();  // closes every connection, held ones included

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>".
  std::string base_url(std::string_view path = "/v1") const;

  // Replies are used in order, one per request whatever its path; with none
  // queued the server answers 500 "no reply scripted".
  void push_reply(loopback_http::Response reply);
  // The next request received; none when none came within `limit`.
  std::optional<ReceivedRequest> next_request(std::chrono::milliseconds limit = 5s);
  // Answers, with its reply, every held request that has been received
  // (see `next_request`).
  void release_held();
  // Requests received so far.
  std::size_t request_count() const;

 private:
  std::mutex mutex_;  // guards replies_
  std::deque<loopback_http::Response> replies_;
  loopback_http::Server server_;  // last: its handler uses the members above
};

}  // namespace velm::llm::loopback
