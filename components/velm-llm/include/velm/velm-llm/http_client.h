// The application's one HTTP client, shared by reference count: one POST of
// a JSON body with a sensitive Authorization header, answered with the
// status and the whole body.
//
//   auto http = make_curl_http_client();
//   auto reply = http->post_json({.url = url, .authorization = "Bearer " + key, .body = body});
//   if (!reply) log(reply.error().description);   // transport failure
//
// `post_json` blocks until the exchange ends: async callers run it on the
// runtime's blocking pool. Implementations are safe to call from several
// threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velm::llm {

struct HttpPost {
  std::string url;
  std::string authorization;  // the Authorization header's value; sensitive: never logged or shown
  std::string body;           // sent as "application/json"
  // Set once nobody waits for the answer any more: the transfer stops soon
  // after, so that an abandoned request does not hold a worker thread.
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // the whole body, bytes as received
};

// The request was not sent or no response arrived.
struct HttpError {
  std::string description;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual std::expected<HttpResponse, HttpError> post_json(const HttpPost& post) = 0;
};

// The limits every request of the shared client has; callers set none of
// their own.
struct CurlHttpOptions {
  std::chrono::milliseconds connect_timeout{30'000};  // TCP and TLS set-up
  // A transfer that moves no byte for this long is abandoned, so that a
  // silent peer cannot hold a worker thread for ever.
  std::chrono::milliseconds stall_timeout{120'000};
};

// The libcurl client: HTTP and HTTPS only, the system's proxy variables,
// redirects not followed.
std::shared_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options = {});

}  // namespace velm::llm
