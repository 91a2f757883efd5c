/*
 * Runs the server end of real WebSocket connections on one I/O thread while the test thread steers
 * it. A socket passes from accept_loop() to serve(), which adds TLS if wanted, and on to
 * upgrade(), which stalls, rejects or accepts it by the mode set beforehand. An accepted one
 * becomes a ConnectionImpl whose read loop fills an inbox. Results reach the test thread through
 * the Inbox queues and the mutex-guarded fields; sends go the other way as coroutines on the
 * stream's executor. A reject or stall must be set before the client connects, since the mode is
 * taken once per upgrade.
 */
#include "ws_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fcntl.h>

#include "kit/byte_stream.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velm::providers::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Whatever next() yields is taken off the queue, so a binary message or a close met here is gone
// and cannot be read again.
std::optional<std::string> Connection::next_text(std::optional<std::chrono::milliseconds> limit) {
  auto got = next(limit);
  if (!got || got->type != Received::Type::Text) return std::nullopt;
  return std::move(got->data);
}

namespace {

// Blocking queue filled by the I/O thread and read by the test thread.
template <class T>
class Inbox {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // Testing has_item around the wait covers both an item pushed before the call and a spurious
  // wake-up. Without a limit this blocks until something arrives.
  std::optional<T> pop(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    const auto has_item = [&] { return !items_.empty(); };
    if (!limit) {
      cv_.wait(lock, has_item);
    } else if (!cv_.wait_for(lock, *limit, has_item)) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

UpgradeRequest to_upgrade_request(const http::request<http::string_body>& req) {
  UpgradeRequest out;
  out.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    // tolower is undefined for negative values, hence the cast through unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent twice keeps its last value.
    out.headers[name] = std::string(field.value());
  }
  return out;
}

// Plain and TLS connections share one WebSocket type over a type-erased
// stream, which keeps this file's build short.
using Ws = websocket::stream<ByteStream, false>;

// read_loop() and close_op() own a shared_ptr to the connection, so it outlives the test's own
// reference while they run. The steps given to run() capture a bare this, which is enough because
// the caller blocks until they finish.
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(Ws ws, UpgradeRequest request) : ws_(std::move(ws)), request_(std::move(request)) {}

  // Not part of the constructor: shared_from_this() works only once a shared_ptr owns the object.
  void start_reading() {
    asio::co_spawn(ws_.get_executor(), read_loop(shared_from_this()), asio::detached);
  }

  const UpgradeRequest& request() const override { return request_; }

  std::optional<Received> next(std::optional<std::chrono::milliseconds> limit) override { return inbox_.pop(limit); }

  void send_text(std::string_view text) override { write(std::string(text), true); }
  void send_binary(std::string_view bytes) override { write(std::string(bytes), false); }

  // Does not wait: the close completes only when the client answers it.
  void close(std::uint16_t code, std::string_view reason) override {
    // The reason is copied because close() returns before the coroutine has used it.
    asio::co_spawn(ws_.get_executor(), close_op(shared_from_this(), code, std::string(reason)), asio::detached);
  }

  // The read loop looks at the flag between reads, so a read already pending runs on.
  void hold_reads(bool held) override { held_ = held; }

  // Closing the socket makes a pending read fail, and the read loop then reports Disconnected.
  // Errors are ignored, as the client may have gone first.
  void drop() override {
    run([this]() -> asio::awaitable<void> {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
      co_return;
    });
  }

  void send_raw(std::string_view bytes) override {
    run([this, data = std::string(bytes)]() -> asio::awaitable<void> {
      beast::error_code ec;
      co_await asio::async_write(ws_.next_layer(), asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    });
  }

 private:
  // Each message becomes one inbox item; the loop ends after pushing a single Close or
  // Disconnected, so nothing follows either of them.
  static asio::awaitable<void> read_loop(std::shared_ptr<ConnectionImpl> self) {
    beast::flat_buffer buffer;
    asio::steady_timer hold(self->ws_.get_executor());
    for (;;) {
      beast::error_code ec;
      // Nothing wakes the loop when the flag clears, so it looks again every 2 ms.
      while (self->held_) {
        hold.expires_after(std::chrono::milliseconds(2));
        co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_await self->ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      Received got;
      got.at = std::chrono::steady_clock::now();
      // This error means a close frame was exchanged. Any other error leaves the type at its
      // default, Disconnected.
      if (ec == websocket::error::closed) {
        got.type = Received::Type::Close;
        got.close_code = self->ws_.reason().code;
        got.close_reason = std::string(self->ws_.reason().reason.data(), self->ws_.reason().reason.size());
        self->inbox_.push(std::move(got));
        co_return;
      }
      if (ec) {
        self->inbox_.push(std::move(got));  // Disconnected
        co_return;
      }
      got.type = self->ws_.got_text() ? Received::Type::Text : Received::Type::Binary;
      got.data = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer. Without this, "a" followed by "b" would be delivered as
      // "a" and then "ab".
      buffer.consume(buffer.size());
      self->inbox_.push(std::move(got));
    }
  }

  static asio::awaitable<void> close_op(std::shared_ptr<ConnectionImpl> self, std::uint16_t code, std::string reason) {
    beast::error_code ec;
    co_await self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                   asio::redirect_error(asio::use_awaitable, ec));
  }

  void write(std::string data, bool text) {
    run([this, data = std::move(data), text]() -> asio::awaitable<void> {
      beast::error_code ec;
      // The text flag applies to the message written next, so it is set in the same step as the
      // write.
      ws_.text(text);
      co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    });
  }

  // Runs one step on the I/O thread and waits for it, so that what a send
  // wrote is in the client's socket when the test next moves virtual time.
  template <class F>
  void run(F step) {
    // Must be called off the I/O thread, which would otherwise wait for itself. wait() does not
    // rethrow what the step threw.
    asio::co_spawn(ws_.get_executor(), std::move(step), asio::use_future).wait();
  }

  Ws ws_;
  UpgradeRequest request_;
  Inbox<Received> inbox_;
  std::atomic<bool> held_{false};
};

}  // namespace

struct Server::Impl {
  Impl(Tls tls_mode, std::uint16_t port) : tls(tls_mode == Tls::on), ssl(asio::ssl::context::tls_server) {
    if (tls) {
      certs = make_test_certificates();
      ssl.use_certificate_chain(asio::buffer(certs.cert_pem));
      ssl.use_private_key(asio::buffer(certs.key_pem), asio::ssl::context::pem);
    }
    acceptor.open(tcp::v4());
    // Programs the test starts must not hold the port (or a connection) open
    // after the server went.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Lets a new server bind a port whose earlier connections still linger in TIME_WAIT; it has to
    // be set before bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    acceptor.listen();
    asio::co_spawn(ioc, accept_loop(), asio::detached);
    // The socket already listens when the thread starts, so a client may connect as soon as the
    // constructor returns.
    thread = std::thread([this] { ioc.run(); });
  }

  // stop() makes run() return even with coroutines still suspended. The join has to come before
  // the members go, since the thread uses them.
  ~Impl() {
    ioc.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      {
        // Counted before TLS and the upgrade, so failed, rejected and stalled connections are
        // included.
        std::lock_guard lock(mutex);
        ++tcp_count;
      }
      // Small frames leave at once instead of waiting for the client's
      // acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      // Each connection gets its own coroutine, so a slow handshake does not keep the next client
      // from being accepted.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  enum class Mode { accept, reject, stall };

  // Takes the mode and resets it, so it applies to one upgrade: after reject_next(503, "busy") the
  // first client gets the 503 and the second is accepted.
  Mode take_mode(unsigned& status, std::string& body) {
    std::lock_guard lock(mutex);
    Mode mode = next_mode;
    status = reject_status;
    body = reject_body;
    next_mode = Mode::accept;
    return mode;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), ssl);
      beast::error_code ec;
      co_await tls_stream.async_handshake(asio::ssl::stream_base::server,
                                          asio::redirect_error(asio::use_awaitable, ec));
      // A failed TLS handshake ends here without taking the mode, so a pending reject or stall
      // stays for the next connection.
      if (ec) co_return;
      co_await upgrade(ByteStream(std::move(tls_stream)));
    } else {
      co_await upgrade(ByteStream(std::move(stream)));
    }
  }

  asio::awaitable<void> upgrade(ByteStream stream) {
    unsigned status = 0;
    std::string body;
    const Mode mode = take_mode(status, body);
    if (mode == Mode::stall) {
      // The stream is kept so that the socket stays open. Letting it go would close the
      // connection, and the client would see an end instead of silence.
      stalled.push_back(std::make_shared<ByteStream>(std::move(stream)));
      co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (mode == Mode::reject) {
      {
        // Recorded before the response is written, so a client that has seen the rejection implies
        // last_rejected() is set.
        std::lock_guard lock(mutex);
        rejected = to_upgrade_request(req);
      }
      // 11 stands for HTTP/1.1. prepare_payload() sets the length from the body, so it follows the
      // body assignment.
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.body() = body;
      res.prepare_payload();
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    Ws ws(std::move(stream));
    // 64u << 20 is 67,108,864 bytes, or 64 MiB.
    ws.read_message_max(64u << 20);
    // The request was already read above, so it is passed in; the overload without it would wait
    // for another one from the stream.
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto conn = std::make_shared<ConnectionImpl>(std::move(ws), to_upgrade_request(req));
    // Reading may begin before the test calls accept(), as early messages wait in the connection's
    // inbox.
    conn->start_reading();
    accepted.push(conn);
  }

  bool tls;
  // Declared before the acceptor and the queues, so it is destroyed after the sockets they hold.
  asio::io_context ioc;
  asio::ssl::context ssl;
  TestCertificates certs;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  Inbox<std::shared_ptr<Connection>> accepted;
  std::vector<std::shared_ptr<void>> stalled;  // I/O thread only

  mutable std::mutex mutex;  // guards the fields below
  Mode next_mode = Mode::accept;
  unsigned reject_status = 0;
  std::string reject_body;
  std::optional<UpgradeRequest> rejected;
  int tcp_count = 0;
};

Server::Server(Tls tls, std::uint16_t port) : impl_(std::make_unique<Impl>(tls, port)) {}
Server::~Server() = default;

// Asks the socket rather than the constructor argument, so port 0 yields the port the system
// chose.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Server::url(std::string_view path) const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + std::string(path);
}

// Empty when TLS is off, as no certificates are made then.
const std::string& Server::ca_pem() const { return impl_->certs.ca_pem; }

void Server::reject_next(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->next_mode = Impl::Mode::reject;
  impl_->reject_status = status;
  impl_->reject_body = std::move(body);
}

void Server::stall_next() {
  std::lock_guard lock(impl_->mutex);
  impl_->next_mode = Impl::Mode::stall;
}

std::shared_ptr<Connection> Server::accept(std::optional<std::chrono::milliseconds> limit) {
  // A time-out comes back as a null pointer.
  return impl_->accepted.pop(limit).value_or(nullptr);
}

std::optional<UpgradeRequest> Server::last_rejected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rejected;
}

int Server::tcp_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tcp_count;
}

}  // namespace velm::providers::loopback
