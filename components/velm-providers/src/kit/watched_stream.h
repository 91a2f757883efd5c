#pragma once

// The TCP stream under a provider's WebSocket (and TLS) layer, made visible
// to virtual time. A read first takes what the socket holds without waiting;
// only when nothing is there does it wait for readiness, under a
// `SocketWatch`, and take it then. Bytes a peer has sent are therefore
// always counted by virtual time: either the watch sees them in the socket,
// or the completion that takes them is a runtime handler. Writes do the same
// with room to write. With a clock that follows real time the watch does
// nothing and this is a plain non-blocking socket. For ws.cpp only: it pulls
// in Asio.

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/socket_watch.h"
#include "velm/velm-runtime/wait.h"

namespace velm::providers {

class WatchedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = WatchedStream;  // for asio::ssl::stream
  using tcp = boost::asio::ip::tcp;

  WatchedStream(tcp::socket socket, std::shared_ptr<runtime::Clock> clock)
      : socket_(std::move(socket)), clock_(std::move(clock)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() noexcept { return socket_; }
  WatchedStream& lowest_layer() noexcept { return *this; }
  // How the WebSocket layer drops the connection on a time-out.
  friend void beast_close_socket(WatchedStream& stream) {
    boost::system::error_code ignored;
    stream.socket_.close(ignored);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Transfer<Buffers, runtime::SocketWatch::Ready::read>{this, buffers}, token, socket_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Transfer<Buffers, runtime::SocketWatch::Ready::write>{this, buffers}, token, socket_);
  }

  // Connects to the first of `endpoints` that answers; a connect in
  // progress is waited for under a write watch.
  runtime::Async<boost::system::error_code> connect(std::vector<tcp::endpoint> endpoints) {
    boost::system::error_code ec = boost::asio::error::host_not_found;
    for (const tcp::endpoint& ep : endpoints) {
      socket_.close(ec);
      socket_.open(ep.protocol(), ec);
      if (ec) continue;
      socket_.non_blocking(true, ec);
      if (ec) continue;
      if (::connect(socket_.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return ec;
      if (errno != EINPROGRESS) {
        ec.assign(errno, boost::system::system_category());
        continue;
      }
      {
        runtime::SocketWatch watch(*clock_, socket_.native_handle(), runtime::SocketWatch::Ready::write);
        co_await socket_.async_wait(tcp::socket::wait_write, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      if (ec) continue;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      ec.assign(error, boost::system::system_category());
      if (!ec) co_return ec;
    }
    co_return ec;
  }

 private:
  // One read or write: posted first, so that it never completes inside its
  // initiation, then tried at once, and waited for under a watch only when
  // the socket would block.
  template <class Buffers, runtime::SocketWatch::Ready ready>
  struct Transfer {
    WatchedStream* stream;
    Buffers buffers;
    bool started = false;
    std::unique_ptr<runtime::SocketWatch> watch{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      watch.reset();
      if (!started) {
        started = true;
        boost::asio::post(std::move(self));
        return;
      }
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      tcp::socket& socket = stream->socket_;
      std::size_t n = 0;
      if constexpr (ready == runtime::SocketWatch::Ready::read) {
        n = socket.read_some(buffers, ec);
      } else {
        n = socket.write_some(buffers, ec);
      }
      if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
        self.complete(ec, n);
        return;
      }
      watch = std::make_unique<runtime::SocketWatch>(*stream->clock_, socket.native_handle(), ready);
      socket.async_wait(ready == runtime::SocketWatch::Ready::read ? tcp::socket::wait_read : tcp::socket::wait_write,
                        std::move(self));
    }
  };

  tcp::socket socket_;
  std::shared_ptr<runtime::Clock> clock_;
};

namespace detail {
// The close of a WatchedStream (below).
struct Drain {
  WatchedStream* stream;
  std::unique_ptr<std::array<char, 2048>> sink = std::make_unique<std::array<char, 2048>>();
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      stream->socket().shutdown(WatchedStream::tcp::socket::shutdown_send, ec);
      ec = {};
    }
    if (!ec) {
      stream->async_read_some(boost::asio::buffer(*sink), std::move(self));
      return;
    }
    boost::system::error_code ignored;
    stream->socket().close(ignored);
    self.complete(ec == boost::asio::error::eof ? boost::system::error_code() : ec);
  }
};
}  // namespace detail

// The WebSocket close on this stream: our end of the sending side shuts,
// what the peer still sends is read (watched, like every read) until its
// end, then the socket closes.
template <class Handler>
void async_teardown(boost::beast::role_type, WatchedStream& stream, Handler&& handler) {
  boost::asio::async_compose<std::decay_t<Handler>, void(boost::system::error_code)>(detail::Drain{&stream},
                                                                                       handler, stream.socket());
}

}  // namespace velm::providers
