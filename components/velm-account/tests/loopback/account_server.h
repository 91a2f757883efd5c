// A scripted account backend on 127.0.0.1 (plain HTTP) for the account's
// tests and, later, the sync and whole-program tests. It runs its own I/O
// thread; tests script the replies of each route and read the requests as
// they arrived, with blocking calls that take a real-time limit.
//
//   AccountServer backend;
//   backend.script("POST", "/api/v1/auth/app/token", Reply::json(200, R"({"token":"t1"})"));
//   account_config.origin = backend.origin();
//   ...
//   auto exchange = backend.next_request("POST", "/api/v1/auth/app/token");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::account::loopback {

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
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string content_type = "application/json";             // empty: no Content-Type

  static Reply json(unsigned status, std::string body);
  // {"error":{"code":"<code>"}} with `status`.
  static Reply error(unsigned status, std::string_view code);
  static Reply dropped();
  // This reply, held until `release_held`.
  Reply held() &&;
  Reply with_header(std::string name, std::string value) &&;
};

// The profile reply of /api/v1/me.
std::string me_json(std::string_view id, std::string_view name);

class AccountServer {
 public:
  AccountServer();
  ~AccountServer();  // closes every connection, held ones included
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // Queues `reply` for requests of `method` on `path` (the target without
  // its query). Replies are used in order; the last one stays and answers
  // every later request of the route until another is scripted. An
  // unscripted route answers 404
  // {"error":{"code":"not_scripted"}}.
  void script(std::string method, std::string path, Reply reply);
  // The next request received on the route (any route when `method` is
  // empty); none when none came within `limit`.
  std::optional<ReceivedRequest> next_request(std::string_view method = "", std::string_view path = "",
                                              std::chrono::milliseconds limit = 10s);
  // Requests received on the route so far (every route when `method` is empty).
  std::size_t request_count(std::string_view method = "", std::string_view path = "") const;
  // Answers every held request with its reply.
  void release_held();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm::account::loopback
