/*
 * Dials WebSocket servers and carries messages over the resulting connection. Both connect
 * functions check the URL, then run one opening coroutine against a deadline. It resolves,
 * connects, adds TLS for wss and upgrades, and yields a Connection or a ClientFailure, which each
 * function turns into its own error type. A Connection's public methods hop onto its strand and
 * run a private counterpart there, so a reader and a writer in different tasks share one stream
 * without a lock. Cancelling a calling task does not reach a pending operation; shutdown ends it.
 */
#include "kit/ws.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "kit/byte_stream.h"
#include "kit/describe.h"
#include "kit/text.h"
#include "kit/task_util.h"
#include "kit/tls_context.h"
#include "kit/watched_stream.h"

namespace velm::providers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The stream's executor is a strand of its own (type-erased), which the
// sending and receiving tasks both post their operations to. No provider
// offers per-message compression, so its code is left out of the build.
using Ws = websocket::stream<ByteStream, false>;

// A longer incoming message makes the read fail, and the reader gets Kind::failed.
constexpr std::size_t kMessageMax = 64u << 20;     // 67,108,864 bytes
constexpr std::size_t kBufferBytes = 128u << 10;   // 131,072 bytes
// Covers the whole opening in connect_ws_request, from name lookup to upgrade, not each step. The
// timeout text there spells out "10s", so the two must change together.
constexpr auto kConnectLimit = std::chrono::seconds(10);

// Why the WebSocket client failed.
struct ClientFailure {
  // Set in both cases: with a response present it is upgrade_declined.
  beast::error_code ec;
  std::optional<WsResponse> response;  // an HTTP answer instead of the upgrade
};

// Asio keeps stream_truncated, a TLS stream cut off without its closing alert, in a category
// separate from OpenSSL's own errors, so the category test alone would miss it.
bool is_tls_error(const beast::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

// The ways a peer can vanish without a close frame. read_on_strand reports these as Kind::end
// rather than as a failure.
bool is_reset(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == http::error::end_of_stream ||
         ec == asio::error::broken_pipe;
}

// Maps a failure of the WebSocket client.
ProviderError ws_error_to_provider_error(const ClientFailure& failure) {
  // The order of the tests matters. eof is in Asio's misc category and connection_reset in the
  // system one, so the category test further down would catch them first and give the raw system
  // text instead of the reset message.
  const beast::error_code& ec = failure.ec;
  using K = ProviderErrorKind;
  // An HTTP answer says more than the error code, which would read only as a declined upgrade, so
  // it is looked at first.
  if (failure.response) return http_status_to_provider_error(failure.response->status, failure.response->body);
  if (ec == websocket::error::closed) return {K::Network, "connection closed"};
  if (is_tls_error(ec)) return {K::Network, "tls: " + ec.message()};
  if (is_reset(ec)) return {K::Network, "connection reset without closing handshake"};
  if (ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category() || ec.category() == asio::error::get_misc_category()) {
    return {K::Network, ec.message()};
  }
  // What remains comes mostly from Beast's own categories, for example a malformed frame or a
  // message over the size limit.
  return {K::Protocol, ec.message()};
}

// Repeated header fields stay separate pairs in the order received; nothing is merged.
WsResponse to_response(const http::response<http::string_body>& res) {
  WsResponse out;
  out.status = res.result_int();
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return out;
}

// Operations on the connection's strand are not cancelled from the calling
// task: Asio's forwarding of a cancellation into a coroutine on another
// executor races with that coroutine's completion. An aborted task's pending
// read or write ends instead when the connection is shut down.
auto no_cancel() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

// Must be owned by a shared_ptr, as handshake creates it, because nearly every method calls
// shared_from_this to keep the stream alive while its operation is pending.
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Ws ws, WsResponse response) : ws_(std::move(ws)), response_(std::move(response)) {}

  // Builds the private coroutine here, but its body runs on the strand; the caller resumes on its
  // own executor with the result. The send, ping and close methods follow the same pattern. At
  // most one read may be pending, since all reads share buffer_.
  runtime::Async<WsRead> read() override {
    auto self = shared_from_this();
    const asio::any_io_executor strand = ws_.get_executor();
    runtime::Async<WsRead> op = self->read_on_strand();
    co_return co_await asio::co_spawn(strand, std::move(op), no_cancel());
  }

  runtime::Async<std::optional<ProviderError>> send_text(std::string text) override {
    auto self = shared_from_this();
    const asio::any_io_executor strand = ws_.get_executor();
    // The text is moved into the coroutine's frame, so it outlives the caller's copy; the flag
    // picks a text frame, or a binary one in send_binary.
    runtime::Async<std::optional<ProviderError>> op = self->send_on_strand(std::move(text), true);
    co_return co_await asio::co_spawn(strand, std::move(op), no_cancel());
  }

  runtime::Async<std::optional<ProviderError>> send_binary(std::string bytes) override {
    auto self = shared_from_this();
    const asio::any_io_executor strand = ws_.get_executor();
    runtime::Async<std::optional<ProviderError>> op = self->send_on_strand(std::move(bytes), false);
    co_return co_await asio::co_spawn(strand, std::move(op), no_cancel());
  }

  runtime::Async<std::optional<ProviderError>> send_ping(std::string payload) override {
    auto self = shared_from_this();
    const asio::any_io_executor strand = ws_.get_executor();
    runtime::Async<std::optional<ProviderError>> op = self->ping_on_strand(std::move(payload));
    co_return co_await asio::co_spawn(strand, std::move(op), no_cancel());
  }

  // The handler is installed on the strand, so it cannot change while Beast is calling it. Off the
  // strand this returns before the installation has run, and a later call replaces the earlier
  // handler.
  void on_pong(std::function<void(std::string_view)> handler) override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), handler = std::move(handler)]() mutable {
      // The stored callback holds only the handler. Holding self as well would make the connection
      // own itself and never be destroyed.
      self->ws_.control_callback(
          [handler = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
            // Beast reports pings and close frames through the same callback, and they are dropped
            // here. The payload view is valid only during the call.
            if (kind == websocket::frame_type::pong) handler(std::string_view(payload.data(), payload.size()));
          });
    });
  }

  runtime::Async<void> close(std::uint16_t code, std::string reason) override {
    auto self = shared_from_this();
    const asio::any_io_executor strand = ws_.get_executor();
    runtime::Async<void> op = self->close_on_strand(code, std::move(reason));
    co_await asio::co_spawn(strand, std::move(op), no_cancel());
  }

  // Runs inline when already on the strand, otherwise it is queued. The captured self keeps the
  // connection alive until then, even if the caller drops the last other reference right away.
  void shutdown() override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(self->ws_).socket();
      // Closing the socket makes the pending read and write complete with an error, which is how
      // their coroutines end. Errors are ignored, as the peer may already be gone.
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }

  // Needs no strand, because the response is not modified after construction. The reference lives
  // as long as the connection.
  const WsResponse& response() const override { return response_; }

 private:
  runtime::Async<WsRead> read_on_strand() {
    auto self = shared_from_this();
    WsRead out;
    beast::error_code ec;
    // async_read appends to the buffer, so without this a message would begin with the bytes of
    // the one before it.
    buffer_.clear();
    // Completes on a whole message, however many frames it came in. Beast also handles pings,
    // pongs and close frames inside this call, so pongs reach the on_pong handler only while a
    // read is pending.
    co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      out.kind = WsRead::Kind::close;
      const auto& reason = ws_.reason();
      // A close frame may carry no code. Beast then says none, which becomes 1005, the protocol's
      // number for "no status received"; a code such as 1000 passes through unchanged.
      out.close_code = reason.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code);
      out.close_reason.assign(reason.reason.data(), reason.reason.size());
    } else if (is_reset(ec)) {
      out.kind = WsRead::Kind::end;
    } else if (ec) {
      out.kind = WsRead::Kind::failed;
      out.error = ws_error_to_provider_error({ec, std::nullopt});
    } else {
      // got_text describes the message just read, so it is asked before another read begins.
      out.kind = ws_.got_text() ? WsRead::Kind::text : WsRead::Kind::binary;
      out.payload = beast::buffers_to_string(buffer_.data());
    }
    co_return out;
  }

  runtime::Async<std::optional<ProviderError>> send_on_strand(std::string message, bool text) {
    auto self = shared_from_this();
    beast::error_code ec;
    // The mode is a setting of the stream, not of one write, so it is set for each message.
    // Nothing suspends between here and the start of the write, so another send cannot change it
    // in between.
    ws_.text(text);
    // The buffer only points at message, which stays alive in this coroutine's frame until the
    // write is done. A second message may not be started before then.
    co_await ws_.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ws_error_to_provider_error({ec, std::nullopt});
    co_return std::nullopt;
  }

  runtime::Async<std::optional<ProviderError>> ping_on_strand(std::string payload) {
    auto self = shared_from_this();
    beast::error_code ec;
    // Beast allows a ping to be pending beside a read and a write, so this need not wait for a
    // long message to finish.
    co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ws_error_to_provider_error({ec, std::nullopt});
    co_return std::nullopt;
  }

  // The result is dropped: whether the peer answered or was already gone, the caller learns only
  // that the attempt is over. Beast discards messages that arrive while it waits for the peer's
  // close frame.
  runtime::Async<void> close_on_strand(std::uint16_t code, std::string reason) {
    auto self = shared_from_this();
    beast::error_code ec;
    co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                             asio::redirect_error(asio::use_awaitable, ec));
  }

  // Operations on it run on its strand; code outside the strand only asks it for its executor.
  Ws ws_;
  WsResponse response_;
  beast::flat_buffer buffer_;  // receiving half only
};

// Owns copies of the URL's parts, so the URL string may be moved or freed once endpoint_of
// returns.
struct Endpoint {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string host_header;  // host, with ":port" when the URL gives one
  std::uint16_t port = 0;
  std::string target;       // path and query
};

// Checks the URL the way the connect needs it; the error texts are the
// connect's own.
std::expected<Endpoint, ProviderError> endpoint_of(std::string_view url) {
  using K = ProviderErrorKind;
  // Only an absolute URL parses. The parsed view points into url, so every part kept below is
  // copied.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(ProviderError{K::Protocol, "invalid endpoint URL: " + parsed.error().message()});
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(ProviderError{K::Protocol, "endpoint URL has no host"});
  const std::string scheme = ascii_lower(u.scheme());
  const bool known = scheme == "ws" || scheme == "wss";
  if (!u.has_port() && !known) {
    return std::unexpected(ProviderError{K::Protocol, "endpoint URL must use ws:// or wss://"});
  }
  if (!known) return std::unexpected(ProviderError{K::Protocol, "invalid endpoint URL: URL scheme not supported"});
  Endpoint ep;
  ep.tls = scheme == "wss";
  ep.host = std::string(u.encoded_host_address());
  // Strips the brackets if they are present: "[::1]" has 5 characters, and the 3 from index 1 give
  // "::1", the form make_address accepts.
  if (ep.host.size() >= 2 && ep.host.front() == '[') ep.host = ep.host.substr(1, ep.host.size() - 2);
  // An explicit port wins; otherwise wss gives 443 and ws gives 80.
  ep.port = u.has_port() ? u.port_number() : (ep.tls ? 443 : 80);
  ep.host_header = std::string(u.encoded_host_and_port());
  ep.target = std::string(u.encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  return ep;
}

using OpenResult = std::expected<std::shared_ptr<WsConnection>, ClientFailure>;

runtime::Async<OpenResult> handshake(Ws ws, const Endpoint& ep, const WsHandshakeRequest& request) {
  ws.read_message_max(kMessageMax);
  ws.write_buffer_bytes(kBufferBytes);
  // Each outgoing message is sent as a single frame instead of being split at the write buffer's
  // size.
  ws.auto_fragment(false);
  // Runs while async_handshake builds the request. It refers to the caller's request, which must
  // stay alive until the handshake ends. With set, the last value of a repeated name wins.
  ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    for (const auto& [name, value] : request.headers) req.set(name, value);
  }));
  http::response<http::string_body> res;
  beast::error_code ec;
  co_await ws.async_handshake(res, ep.host_header, ep.target, asio::redirect_error(asio::use_awaitable, ec));
  // The server answered with HTTP instead of switching protocols. Its status and body are kept so
  // that callers can tell, say, a 401 from a 503.
  if (ec == websocket::error::upgrade_declined) co_return std::unexpected(ClientFailure{ec, to_response(res)});
  if (ec) co_return std::unexpected(ClientFailure{ec, std::nullopt});
  // Replaces the decorator that refers to request, because the stream lives on in the Connection
  // after request is gone.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  co_return std::make_shared<Connection>(std::move(ws), to_response(res));
}

// The addresses of `ep`: an address as it is, a name through the resolver.
runtime::Async<std::expected<std::vector<tcp::endpoint>, beast::error_code>> addresses_of(const Endpoint& ep) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(ep.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, ep.port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const auto results =
      co_await resolver.async_resolve(ep.host, std::to_string(ep.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

// Resolves, connects with TCP_NODELAY, wraps in TLS for wss, and upgrades.
runtime::Async<OpenResult> open(Endpoint ep, WsHandshakeRequest request, std::shared_ptr<TlsConfig> tls) {
  // The socket is created on this strand, and the layers built over it inherit it; Connection
  // later gets it back through get_executor.
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto endpoints = co_await addresses_of(ep);
  if (!endpoints) co_return std::unexpected(ClientFailure{endpoints.error(), std::nullopt});
  WatchedStream stream(tcp::socket(strand), co_await runtime::current_clock());
  beast::error_code ec = co_await stream.connect(std::move(*endpoints));
  if (ec) co_return std::unexpected(ClientFailure{ec, std::nullopt});
  // A failure here does not stop the connect: ec is either not read again or overwritten by the
  // TLS handshake.
  stream.socket().set_option(tcp::no_delay(true), ec);
  // ep and request are passed by reference. They live in this coroutine's frame, which stays until
  // the awaited handshake finishes, so this must remain an await.
  if (!ep.tls) co_return co_await handshake(Ws(ByteStream(std::move(stream))), ep, request);

  beast::ssl_stream<WatchedStream> tls_stream(std::move(stream), tls->context());
  beast::error_code addr_ec;
  asio::ip::make_address(ep.host, addr_ec);
  // Parsing the host again tells a name from an address: an error means a name, which is sent so
  // that a server with several sites can pick its certificate. It must be set before the handshake
  // starts.
  if (addr_ec) SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str());  // no SNI for addresses
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(ep.host));
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ClientFailure{ec, std::nullopt});
  co_return co_await handshake(Ws(ByteStream(std::move(tls_stream))), ep, request);
}

}  // namespace

ProviderError http_status_to_provider_error(unsigned status, std::string_view body) {
  using K = ProviderErrorKind;
  // Statuses not named below stay Protocol, including 400 and an unexpected 200.
  K kind = K::Protocol;
  if (status == 401 || status == 403) {
    kind = K::Auth;
  } else if (status == 404) {
    kind = K::Unsupported;
  } else if (status == 408 || (status >= 500 && status <= 599)) {
    kind = K::Network;
  } else if (status == 429) {
    kind = K::RateLimited;
  }
  const std::string text = utf8_lossy(body);
  const std::string_view trimmed = trim_ascii_white(text);
  // A body of only white space counts as empty, so a 404 reads "HTTP 404", while a 503 with the
  // body " busy " reads "HTTP 503: busy".
  if (trimmed.empty()) return {kind, fmt::format("HTTP {}", status)};
  return {kind, fmt::format("HTTP {}: {}", status, cut_chars(trimmed, 300))};
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 128 up are negative and would fail the test below 32; as
    // unsigned they pass, so UTF-8 text is accepted. Carriage return and line feed are refused, as
    // they would end the header line.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != 9) || b == 127) return false;
  }
  return true;
}

runtime::Async<std::expected<std::shared_ptr<WsConnection>, ProviderError>> connect_ws_request(
    WsHandshakeRequest request, std::optional<std::string> /*https_proxy: never used*/) {
  const std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  // Taken before any work, so time spent on checks and TLS settings counts against the limit too.
  const runtime::TimePoint deadline = clock->now() + kConnectLimit;
  auto ep = endpoint_of(request.url);
  if (!ep) co_return std::unexpected(ep.error());
  auto tls = shared_tls_config();
  if (!tls) co_return std::unexpected(ProviderError{ProviderErrorKind::Network, tls.error()});
  runtime::Async<OpenResult> opening = open(std::move(*ep), std::move(request), std::move(*tls));
  auto opened = co_await run_until(std::move(opening), deadline);
  // There are two layers of result: the outer one is empty when the deadline passed first, the
  // inner one holds the connection or the reason opening failed.
  if (!opened) co_return std::unexpected(ProviderError{ProviderErrorKind::Network, "connect timed out after 10s"});
  if (!*opened) co_return std::unexpected(ws_error_to_provider_error(opened->error()));
  co_return std::move(**opened);
}

runtime::Async<std::expected<std::shared_ptr<WsConnection>, WsConnectError>> connect_websocket(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, std::chrono::nanoseconds timeout,
    std::optional<std::string> /*https_proxy: never used*/) {
  using E = WsConnectError::Kind;
  const std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  const runtime::TimePoint deadline = clock->now() + std::chrono::duration_cast<runtime::Duration>(timeout);
  auto ep = endpoint_of(url);
  if (!ep) {
    const std::string& m = ep.error().message;
    // The client's own URL errors keep their text after the fixed prefix.
    const std::string_view prefix = "invalid endpoint URL: ";
    // For example, "invalid endpoint URL: URL scheme not supported" becomes "bad websocket url:
    // URL scheme not supported". Other texts are kept whole.
    co_return std::unexpected(WsConnectError{
        E::config, "bad websocket url: " + (m.starts_with(prefix) ? m.substr(prefix.size()) : m), 0, {}});
  }
  WsHandshakeRequest request{std::move(url), {}};
  for (auto& [name, value] : headers) {
    if (!valid_header_value(value)) {
      // Names the header but leaves its value out of the message.
      co_return std::unexpected(WsConnectError{E::config, "bad value for header " + name, 0, {}});
    }
    // A later pair replaces an earlier one of exactly the same name: A=1 then A=2 leaves only A=2.
    // This must come before name is moved from.
    std::erase_if(request.headers, [&](const auto& h) { return h.first == name; });
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  auto tls = shared_tls_config();
  if (!tls) co_return std::unexpected(WsConnectError{E::network, tls.error(), 0, {}});
  runtime::Async<OpenResult> opening = open(std::move(*ep), std::move(request), std::move(*tls));
  auto opened = co_await run_until(std::move(opening), deadline);
  if (!opened) {
    co_return std::unexpected(WsConnectError{E::network, "connect timed out after " + format_duration(timeout), 0, {}});
  }
  if (!*opened) {
    const ClientFailure& failure = opened->error();
    if (failure.response) {
      const std::string body = utf8_lossy(failure.response->body);
      std::size_t cut = 0;
      std::size_t chars = 0;
      // Cuts after 512 characters rather than bytes, stepping by the length that each lead byte
      // announces: 512 three-byte characters keep 1536 bytes. It relies on utf8_lossy having
      // replaced malformed bytes, so that each step lands on a lead byte.
      while (cut < body.size() && chars < 512) {
        const auto b = static_cast<unsigned char>(body[cut]);
        cut += b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        ++chars;
      }
      co_return std::unexpected(
          WsConnectError{E::http, {}, static_cast<std::uint16_t>(failure.response->status), body.substr(0, cut)});
    }
    co_return std::unexpected(WsConnectError{E::network, failure.ec.message(), 0, {}});
  }
  co_return std::move(**opened);
}

runtime::Async<void> frame_pump(std::shared_ptr<WsConnection> connection, runtime::Sender<WsRead> frames) {
  for (;;) {
    WsRead frame = co_await connection->read();
    // Read before the frame is moved into the channel. Close, end and failed are forwarded too, so
    // the receiver learns why the frames stop.
    const bool last = frame.kind != WsRead::Kind::text && frame.kind != WsRead::Kind::binary;
    // Named before the test: GCC 12 miscompiles some awaits inside conditions.
    const auto sent = co_await frames.send(std::move(frame));
    if (!sent || last) co_return;
  }
}

}  // namespace velm::providers
