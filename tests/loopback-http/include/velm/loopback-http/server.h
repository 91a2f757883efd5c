// A scripted HTTP/1.1 server on 127.0.0.1 for the tests of our network
// clients. It runs its own I/O thread; a test routes requests by method and
// path to handlers or scripted replies, and reads the requests as they
// arrived with blocking calls that take a real-time limit.
//
//   loopback_http::Server server;
//   server.script("GET", "/api/v1/me", Response::json(200, R"({"id":"u1"})"));
//   server.route("POST", "/upload", [](const Request& r) { return Response::json(200, r.body); });
//   client.get(server.origin() + "/api/v1/me");
//   auto request = server.next_request("GET", "/api/v1/me");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::loopback_http {

using namespace std::chrono_literals;

struct Request {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // bytes as received
  std::size_t connection = 0;                  // which accepted connection carried it, from 1

  // The target without its query.
  std::string_view path() const;
};

// How the server answers one request.
struct Response {
  enum class Action {
    respond,  // at once
    hold,     // once the test calls `release_held`
    drop,     // closes the connection without an answer
  };
  Action action = Action::respond;
  unsigned status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // sent as given
  std::string content_type = "application/json";               // empty: no Content-Type

  static Response json(unsigned status, std::string body);
  static Response dropped();
  // This response, held until `release_held`.
  Response held() &&;
  Response with_header(std::string name, std::string value) &&;
};

// Runs on the server's I/O thread, one request at a time.
using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  Server();
  // Closes every connection, held ones included; no handler runs after.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // Requests of `method` on `path` (the target without its query) go to
  // `handler` from now on, in place of what the route had.
  void route(std::string method, std::string path, Handler handler);
  // Queues `response` for the route. Responses are used in order; the last
  // one stays and answers every later request of the route until another
  // is scripted.
  void script(std::string method, std::string path, Response response);
  // Answers the requests of every route that has neither handler nor
  // script; by default 404 with an empty body.
  void fallback(Handler handler);

  // The oldest request received on the route (on any route when `method`
  // is empty) that no call has returned yet; none when none came within
  // `limit`.
  std::optional<Request> next_request(std::string_view method = "", std::string_view path = "",
                                      std::chrono::milliseconds limit = 10s);
  // Requests received on the route so far (on every route when `method` is empty).
  std::size_t request_count(std::string_view method = "", std::string_view path = "") const;
  // Answers every held request received so far with its response.
  void release_held();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm::loopback_http
