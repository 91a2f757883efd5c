// The application's one HTTP client, shared by reference count: one request
// (GET, POST, PUT) with an optional JSON body and an optional sensitive
// Authorization header, answered with the status, the headers and the whole
// body.
//
//   auto http = make_curl_http_client();
//   auto reply = http->send({.method = "POST", .url = url,
//                            .authorization = "Bearer " + key, .json_body = body});
//   if (!reply) log(reply.error().description);   // transport failure
//
// `send` blocks until the exchange ends: async callers run it on the
// runtime's blocking pool. Implementations are safe to call from several
// threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // The Authorization header's value; sensitive: never logged or shown. A
  // value with control bytes fails the request before anything is sent.
  std::optional<std::string> authorization;
  // Sent as "application/json"; none: no body and no Content-Type.
  std::optional<std::string> json_body;
  // Set once nobody waits for the answer any more: the transfer stops soon
  // after, so that an abandoned request does not hold a worker thread.
  std::shared_ptr<const std::atomic<bool>> abandoned;
  // Further headers (name, value), sent after the Authorization and
  // Content-Type headers in this order; a value with control bytes fails the
  // request before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The Accept header's value.
  std::string accept = "application/json";
  // When set, the body goes here piece by piece, with the announced length
  // when the peer gave one, instead of into HttpResponse::body; false stops
  // the transfer, which then fails.
  std::function<bool(std::string_view piece, std::optional<std::uint64_t> total)> on_body{};
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // the whole body, bytes as received
  // Header lines of the final response in arrival order; names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header named `lower_name`, if any.
  const std::string* header(std::string_view lower_name) const;
};

// The request was not sent or no response arrived.
struct HttpError {
  std::string description;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual std::expected<HttpResponse, HttpError> send(const HttpRequest& request) = 0;
};

// The limits every request of one client has; callers set none of their
// own.
struct CurlHttpOptions {
  std::chrono::milliseconds connect_timeout{30'000};  // TCP and TLS set-up
  // A transfer that moves no byte for this long is abandoned, so that a
  // silent peer cannot hold a worker thread for ever.
  std::chrono::milliseconds stall_timeout{120'000};
  // From the start of connecting to the last byte of the body; none: no
  // limit beyond the two above.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Whether requests share kept-alive connections. Only GET and HEAD go out
  // on a pooled connection, since libcurl sends a request once more on a new
  // connection when the pooled one dies before the answer; every other
  // request opens a connection of its own (pooled afterwards), so that it
  // never reaches the peer twice.
  bool pool_connections = false;
  // A pooled connection idle this long is closed instead of reused.
  std::chrono::seconds idle_timeout{118};
  std::string user_agent;  // empty: libcurl sends none
};

// The libcurl client: HTTP and HTTPS only, the system's proxy variables,
// redirects not followed, servers verified against the shared roots
// (trust.h); while those are unavailable every https request fails.
std::shared_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options = {});

}  // namespace velm::net
