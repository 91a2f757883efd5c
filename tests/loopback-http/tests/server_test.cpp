/*
 * Runs the server against a real blocking client over loopback and checks both ends: what the
 * client gets back and what the server recorded. The first test sends a fixed sequence of
 * requests, and its later counts and lookups depend on that exact sequence. The second covers
 * answers that are delayed, refused or cut off by the server's destruction.
 */
#include "velm/loopback-http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <string>

namespace velm::loopback_http {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A blocking HTTP/1.1 client connection to the server.
class Client {
 public:
  explicit Client(std::uint16_t port) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

  // Apart from `receive`, so that a test can act on the server while the answer is still held. The
  // mixed-case X-Trace lets tests check that recorded names are lower-cased.
  void send(http::verb method, std::string target, std::string body = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Trace", "t1");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket_, req);
  }
  // None when the server closed the connection without an answer.
  std::optional<http::response<http::string_body>> receive() {
    http::response<http::string_body> res;
    boost::system::error_code error;
    http::read(socket_, buffer_, res, error);
    // Any read error counts as no answer, not just a clean close.
    if (error) return std::nullopt;
    return res;
  }
  std::optional<http::response<http::string_body>> fetch(http::verb method, std::string target, std::string body = "") {
    send(method, std::move(target), std::move(body));
    return receive();
  }

 private:
  asio::io_context io_;
  // Built on `io_`, which must therefore be declared first.
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

TEST(LoopbackHttpServer, RoutesScriptsAndRecords) {
  Server server;
  server.route("POST", "/echo", [](const Request& r) {
    return Response::json(201, r.body + " " + r.target).with_header("X-Seen", r.headers.at("x-trace"));
  });
  server.script("GET", "/list", Response::json(200, "first"));
  server.script("GET", "/list", Response::json(200, "second"));
  Client client(server.port());

  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // Order matters for "/list": its first request uses up "first", and the later two both get
  // "second".
  const Case cases[] = {
      {http::verb::post, "/echo?x=1", 201, "hi /echo?x=1"},
      {http::verb::get, "/list", 200, "first"},
      {http::verb::get, "/list?page=2", 200, "second"},
      {http::verb::get, "/list", 200, "second"},  // the last one stays
      {http::verb::get, "/echo", 404, ""},        // method and path both route
  };
  for (const auto& c : cases) {
    auto res = client.fetch(c.method, c.target, "hi");
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result_int(), c.status) << c.target;
    EXPECT_EQ(res->body(), c.body) << c.target;
  }

  server.script("GET", "/list", Response::json(200, "third"));  // replaces the standing one
  server.fallback([](const Request& r) { return Response{.status = 418, .body = std::string(r.path())}; });
  EXPECT_EQ(client.fetch(http::verb::get, "/list")->body(), "third");
  auto unrouted = client.fetch(http::verb::delete_, "/other?q");
  EXPECT_EQ(unrouted->result_int(), 418u);
  EXPECT_EQ(unrouted->body(), "/other");

  // Five requests from the table and two after it.
  EXPECT_EQ(server.request_count(), 7u);
  // Three from the table, the one with a query included, and the one answered "third".
  EXPECT_EQ(server.request_count("GET", "/list"), 4u);
  auto echo = server.next_request("POST", "/echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->target, "/echo?x=1");
  EXPECT_EQ(echo->body, "hi");
  EXPECT_EQ(echo->headers.at("x-trace"), "t1");
  // Requests come back oldest first, each once.
  EXPECT_EQ(server.next_request()->target, "/list");
  EXPECT_EQ(server.next_request()->target, "/list?page=2");
  // The only POST to "/echo" so far was returned above, and the GET to that path does not match.
  // With a limit of 0 the call does not wait.
  EXPECT_FALSE(server.next_request("POST", "/echo", 0ms));

  // Each request tells which connection carried it.
  EXPECT_EQ(echo->connection, 1u);
  Client other(server.port());
  ASSERT_TRUE(other.fetch(http::verb::post, "/echo"));
  // Skips the requests of other routes that are still waiting to be returned.
  EXPECT_EQ(server.next_request("POST", "/echo")->connection, 2u);
}

TEST(LoopbackHttpServer, HeldAndDroppedResponses) {
  // Optional, so that the test can destroy the server while a client is still connected.
  std::optional<Server> server(std::in_place);
  // As the last of its script this response stays, hold included, so the second request to "/slow"
  // is held as well.
  server->script("GET", "/slow", Response::json(200, "late").held());
  server->script("GET", "/gone", Response::dropped());
  Client slow(server->port());
  // A connection of its own, because the drop closes it while `slow` has to stay usable.
  Client gone(server->port());

  EXPECT_FALSE(gone.fetch(http::verb::get, "/gone"));

  slow.send(http::verb::get, "/slow");
  // Without this wait the release could run before the request arrived, and `receive` would then
  // block.
  ASSERT_TRUE(server->next_request("GET", "/slow"));
  server->release_held();
  auto res = slow.receive();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "late");

  // A request still held when the server goes ends with its connection.
  slow.send(http::verb::get, "/slow");
  // Makes sure that the request has reached the server before the server goes.
  ASSERT_TRUE(server->next_request("GET", "/slow"));
  server.reset();
  EXPECT_FALSE(slow.receive());
}

}  // namespace
}  // namespace velm::loopback_http
