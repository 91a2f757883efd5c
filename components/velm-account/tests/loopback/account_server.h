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

#include <velm/loopback-http/server.h>

#include <string>
#include <string_view>
#include <utility>

namespace velm::account::loopback {

using ReceivedRequest = loopback_http::Request;

struct Reply : loopback_http::Response {
  Reply() = default;
  // Implicit: the shared factories (`json`, `dropped`, `held`, ...) make replies.
  Reply(Response response) : Response(std::move(response)) {}

  // {"error":{"code":"<code>"}} with `status`.
  static Reply error(unsigned status, std::string_view code);
};

// The profile reply of /api/v1/me.
std::string me_json(std::string_view id, std::string_view name);

// `script` queues the replies of a route (the last one stays); a route
// with none scripted answers 404 {"error":{"code":"not_scripted"}}.
class AccountServer : public loopback_http::Server {
 public:
  AccountServer();
};

}  // namespace velm::account::loopback
