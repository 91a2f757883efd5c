// A scripted chat-completions server on 127.0.0.1 (plain HTTP) for the
// tests of the chat client and of the polish task. It runs its own I/O
// thread; the test queues replies and reads the requests exactly as they
// arrived, with blocking calls that take a real-time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velm::llm::loopback {

using namespace std::chrono_literals;

struct ReceivedRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // bytes as received
};

// How the server answers one request.
struct Reply {
  enum class Action {
    respond,  // at once
    hold,     // once the test calls `release_held`
    drop,     // closes the connection without an answer
  };
  Action action = Action::respond;
  unsigned status = 200;
  std::string body;

  // A 200 whose first choice says `content`.
  static Reply answer(std::string_view content);
};

// {"id":..,"object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":..}}]}
std::string chat_completion_json(std::string_view content);

class ChatServer {
 public:
  ChatServer();
  ~ChatServer();  // closes every connection, held ones included
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>".
  std::string base_url(std::string_view path = "/v1") const;

  // Replies are used in order, one per request; with none queued the
  // server answers 500 "no reply scripted".
  void push_reply(Reply reply);
  // The next request received; none when none came within `limit`.
  std::optional<ReceivedRequest> next_request(std::chrono::milliseconds limit = 5s);
  // Answers, with its reply, every held request that has been received
  // (see `next_request`).
  void release_held();
  // Requests received so far.
  std::size_t request_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm::llm::loopback
