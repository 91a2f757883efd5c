#include "velm/velm-net/http_client.h"

#include <gtest/gtest.h>

#include <velm/loopback-http/server.h>

#include <optional>
#include <string>

namespace velm::net {
namespace {

using loopback_http::Request;
using loopback_http::Response;
using loopback_http::Server;

HttpRequest request(std::string method, std::string url, std::optional<std::string> json_body = std::nullopt) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.json_body = std::move(json_body);
  return request;
}

std::shared_ptr<HttpClient> pooled_client() {
  CurlHttpOptions options;
  options.pool_connections = true;
  return make_curl_http_client(options);
}

// A kept-alive connection that dies under a request that changes something
// must not let that request reach the peer twice: the caller learns of the
// failure and decides whether to try again.
TEST(CurlHttpClient, ARequestWithEffectsIsSentOnceWhenItsConnectionDies) {
  for (const std::string method : {"POST", "PUT"}) {
    Server server;
    server.script("GET", "/warm", Response::json(200, "{}"));
    server.script(method, "/effect", Response::dropped());
    auto http = pooled_client();
    ASSERT_TRUE(http->send(request("GET", server.origin() + "/warm")));
    auto sent = http->send(request(method, server.origin() + "/effect", "{}"));
    EXPECT_FALSE(sent) << method;
    EXPECT_EQ(server.request_count(method, "/effect"), 1u) << method;
  }
}

TEST(CurlHttpClient, ReadsShareKeptAliveConnections) {
  Server server;
  server.fallback([](const Request&) { return Response::json(200, "{}"); });
  auto http = pooled_client();
  for (const std::string method : {"GET", "GET", "POST", "GET"}) {
    ASSERT_TRUE(http->send(request(method, server.origin() + "/r"))) << method;
  }
  EXPECT_EQ(server.next_request()->connection, 1u);
  EXPECT_EQ(server.next_request()->connection, 1u);
  EXPECT_EQ(server.next_request()->connection, 2u);  // a connection of its own
  EXPECT_LE(server.next_request()->connection, 2u);  // which then serves reads too
}

}  // namespace
}  // namespace velm::net
