/*
 * Tests the WebSocket client against a loopback server: connecting, TLS trust, message and close
 * frames, and how failures map to error kinds and texts. Client coroutines run on a virtual
 * runtime while the server does real socket work, so a timeout test has to line up both clocks.
 * Usually a test prepares the server, connects, and then accepts the peer to inspect the request
 * or exchange frames. connect_ws_request reports provider errors; connect_websocket gives a more
 * detailed error with status and body.
 */
#include <gtest/gtest.h>

#include "kit/ws.h"
#include "test_support.h"
#include "kit/text.h"
#include "kit/tls.h"
#include "ws_server.h"

namespace velm::providers {
namespace {

using namespace std::chrono_literals;
using loopback::Received;
using loopback::Server;
using testing::VirtualRuntime;
using K = ProviderErrorKind;

class WsConnect : public ::testing::Test {
 protected:
  // Blocks until the attempt has succeeded or failed, so the server must be set up before the
  // call.
  std::expected<std::shared_ptr<WsConnection>, ProviderError> connect(std::string url,
                                                                      std::vector<std::pair<std::string, std::string>> headers = {},
                                                                      std::optional<std::string> proxy = std::nullopt) {
    auto f = vr.start(connect_ws_request({std::move(url), std::move(headers)}, std::move(proxy)));
    return vr.wait(f);
  }
  VirtualRuntime vr;
};

TEST_F(WsConnect, PlainConnectSendsHeadersAndCarriesMessages) {
  Server server;
  // The proxy is never used: the connection goes straight to the endpoint.
  auto conn = connect(server.url("/v1/x?model=m"), {{"Authorization", "Bearer k"}}, "http://127.0.0.1:9");
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, "/v1/x?model=m");
  // The server's header map is keyed in lower case, whatever case the client sent.
  EXPECT_EQ(peer->request().headers.at("authorization"), "Bearer k");
  EXPECT_EQ(peer->request().headers.at("sec-websocket-version"), "13");

  auto sent = vr.start((*conn)->send_text("hello"));
  // Sending returns an optional error; empty means success.
  EXPECT_EQ(vr.wait(sent), std::nullopt);
  EXPECT_EQ(peer->next_text(), "hello");

  // The literal is split because "\xffab" would be read as one long hex escape. The lone 0xff is
  // not valid UTF-8, so the lossy conversion turns it into U+FFFD, the three bytes ef bf bd, and
  // keeps "ab".
  peer->send_binary("\xff" "ab");
  auto read = vr.start((*conn)->read());
  WsRead frame = vr.wait(read);
  EXPECT_EQ(frame.kind, WsRead::Kind::binary);
  EXPECT_EQ(utf8_lossy(frame.payload), "\xef\xbf\xbd" "ab");

  peer->close(4001, "gone");
  // A close by the peer arrives as an ordinary read result with its code and reason, not as an
  // error.
  read = vr.start((*conn)->read());
  frame = vr.wait(read);
  EXPECT_EQ(frame.kind, WsRead::Kind::close);
  EXPECT_EQ(frame.close_code, 4001);
  EXPECT_EQ(frame.close_reason, "gone");
}

TEST_F(WsConnect, TlsVerifiesAgainstTrustedRoots) {
  Server untrusted(Server::Tls::on);
  auto refused = connect(untrusted.url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, K::Network);
  EXPECT_TRUE(refused.error().message.starts_with("tls: ")) << refused.error().message;

  Server server(Server::Tls::on);
  // The root is registered by a free function, not passed to connect, so the refusal above is
  // checked before it is added.
  ASSERT_TRUE(add_trusted_root_pem(server.ca_pem()).has_value());
  auto conn = connect(server.url("/tls"));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  auto sent = vr.start((*conn)->send_text("over tls"));
  EXPECT_EQ(vr.wait(sent), std::nullopt);
  EXPECT_EQ(peer->next_text(), "over tls");
}

TEST_F(WsConnect, RefusedUpgradeIsClassifiedByStatus) {
  const std::string long_body(301, 'x');
  // The body is trimmed and added after the status; an empty body leaves out the colon as well.
  // Texts over 300 characters are cut: 301 become 300 plus an ellipsis, while exactly 300 stay
  // whole. Status 408 counts as a network error, unlike the other 4xx rows.
  const struct {
    unsigned status;
    std::string body;
    K kind;
    std::string message;
  } cases[] = {
      {401, "  bad key\n", K::Auth, "HTTP 401: bad key"},
      {403, "", K::Auth, "HTTP 403"},
      {429, "", K::RateLimited, "HTTP 429"},
      {503, "busy", K::Network, "HTTP 503: busy"},
      {408, "", K::Network, "HTTP 408"},
      {404, "", K::Unsupported, "HTTP 404"},
      {400, "", K::Protocol, "HTTP 400"},
      {400, long_body, K::Protocol, "HTTP 400: " + long_body.substr(0, 300) + "\u2026"},
      {400, long_body.substr(0, 300), K::Protocol, "HTTP 400: " + long_body.substr(0, 300)},
  };
  Server server;
  for (const auto& c : cases) {
    // Applies to the next connection, so it is set again for each case.
    server.reject_next(c.status, c.body);
    auto conn = connect(server.url());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), (ProviderError{c.kind, c.message})) << c.status;
  }
}

TEST_F(WsConnect, UrlErrorsComeBeforeAnyConnection) {
  Server server;
  const std::string port = std::to_string(server.port());
  // The same http scheme gives two different messages, depending on whether the URL names a port.
  // The messages are compared by prefix because the parser may add detail after it.
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"http://127.0.0.1/x", "endpoint URL must use ws:// or wss://"},
      {"http://127.0.0.1:" + port + "/x", "invalid endpoint URL: URL scheme not supported"},
      {"ws:///x", "endpoint URL has no host"},
      {"not a url", "invalid endpoint URL: "},
  };
  for (const auto& c : cases) {
    auto conn = connect(c.url);
    ASSERT_FALSE(conn.has_value()) << c.url;
    EXPECT_EQ(conn.error().kind, K::Protocol);
    EXPECT_TRUE(conn.error().message.starts_with(c.message)) << conn.error().message;
  }
  // One of the URLs points at this live server, so a connection made before the scheme check would
  // be counted here.
  EXPECT_EQ(server.tcp_connections(), 0);
}

TEST_F(WsConnect, SilentServerTimesOutAfterTenSeconds) {
  Server server;
  // The server takes the TCP connection but does not answer the upgrade, which leaves the timeout
  // as the way out.
  server.stall_next();
  auto pending = vr.start(connect_ws_request({server.url(), {}}, std::nullopt));
  while (server.tcp_connections() == 0) std::this_thread::sleep_for(1ms);
  // The loop above waits in real time until the attempt has reached the server; moving the virtual
  // clock sooner could pass the deadline before the connect was under way.
  vr.advance(9999ms);
  // Waits 20 ms of real time, so that an early timeout would have a chance to show up.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  vr.advance(1ms);
  auto result = vr.wait(pending);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ProviderError{K::Network, "connect timed out after 10s"}));
}

TEST_F(WsConnect, ConnectWebsocketChecksHeadersAndReportsHttp) {
  Server server;
  // A line break in a header value is refused as a configuration error before a connection is
  // opened. The message names the header but not its value.
  auto bad = vr.start(connect_websocket(server.url(), {{"x-test", "a\nb"}}, 10s, std::nullopt));
  auto refused = vr.wait(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WsConnectError::Kind::config);
  EXPECT_EQ(refused.error().message, "bad value for header x-test");
  EXPECT_EQ(server.tcp_connections(), 0);

  auto ok = vr.start(connect_websocket(server.url(), {{"x-test", "1"}, {"x-test", "2\tok"}}, 10s, std::nullopt));
  ASSERT_TRUE(vr.wait(ok).has_value());
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  // A tab inside a value is allowed. Of the two headers with the same name, the server's map shows
  // the second.
  EXPECT_EQ(peer->request().headers.at("x-test"), "2\tok");

  server.reject_next(401, std::string(600, 'y'));
  auto http = vr.start(connect_websocket(server.url(), {}, 10s, std::nullopt));
  auto declined = vr.wait(http);
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().kind, WsConnectError::Kind::http);
  EXPECT_EQ(declined.error().status, 401);
  // The error keeps the first 512 of the 600 bytes, with no ellipsis added, and the status in its
  // own field.
  EXPECT_EQ(declined.error().body, std::string(512, 'y'));

  auto url = vr.start(connect_websocket("ftp://h:21/", {}, 10s, std::nullopt));
  // URL errors have a different prefix here than in connect_ws_request.
  EXPECT_EQ(vr.wait(url).error().message, "bad websocket url: URL scheme not supported");
}

}  // namespace
}  // namespace velm::providers
