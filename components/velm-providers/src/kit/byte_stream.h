#pragma once

// A byte stream whose transport (TCP, or TLS over TCP) is chosen at run
// time. Beast's WebSocket and HTTP operations over it are compiled once
// instead of once per transport, and each transport's reads and writes once,
// for a type-erased completion handler: those template instantiations were
// most of the build. A read or write costs one virtual call more. For the
// WebSocket sources only: it pulls in Asio and Beast.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velm::providers {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using Transferred = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using Done = boost::asio::any_completion_handler<void(error_code)>;

  template <class Stream>
  explicit ByteStream(Stream stream) : transport_(std::make_unique<TransportOf<Stream>>(std::move(stream))) {}

  executor_type get_executor() noexcept { return transport_->executor(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return transport_->socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return transfer(&Transport::read_buffers, &Transport::read_some, buffers, token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return transfer(&Transport::write_buffers, &Transport::write_some, buffers, token);
  }

  // How the WebSocket layer drops the connection on a time-out.
  friend void beast_close_socket(ByteStream& stream) {
    error_code ignored;
    stream.socket().close(ignored);
  }

  // The WebSocket close: the transport's own (TLS shuts its session first).
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
    boost::asio::async_initiate<Handler, void(error_code)>(
        [role](Done done, Transport* transport) { transport->teardown(role, std::move(done)); }, handler,
        stream.transport_.get());
  }

 private:
  // The first buffers of a sequence, kept while the operation runs: a read
  // or write may move fewer bytes than asked, so the rest waits for the next.
  template <class Buffer>
  struct BufferList {
    std::array<Buffer, 16> items{};

    template <class Buffers>
    std::span<const Buffer> take(const Buffers& buffers) {
      std::size_t count = 0;
      const auto end = boost::asio::buffer_sequence_end(buffers);
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count < items.size(); ++it) {
        const Buffer buffer(*it);
        if (buffer.size() != 0) items[count++] = buffer;
      }
      return {items.data(), count};
    }
  };

  struct Transport {
    virtual ~Transport() = default;
    virtual executor_type executor() = 0;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
    virtual void read_some(std::span<const boost::asio::mutable_buffer> buffers, Transferred handler) = 0;
    virtual void write_some(std::span<const boost::asio::const_buffer> buffers, Transferred handler) = 0;
    virtual void teardown(boost::beast::role_type role, Done done) = 0;

    BufferList<boost::asio::mutable_buffer> read_buffers;
    BufferList<boost::asio::const_buffer> write_buffers;
  };

  // Completions are bound to the stream's executor, which is every caller's
  // here; Asio's erased handler would otherwise carry an executor that
  // cannot be asked to never block, which a post needs.
  template <class Stream>
  struct TransportOf final : Transport {
    explicit TransportOf(Stream s) : stream(std::move(s)) {}
    executor_type executor() override { return stream.get_executor(); }
    boost::asio::ip::tcp::socket& socket() override { return boost::beast::get_lowest_layer(stream).socket(); }
    void read_some(std::span<const boost::asio::mutable_buffer> buffers, Transferred handler) override {
      stream.async_read_some(buffers, boost::asio::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void write_some(std::span<const boost::asio::const_buffer> buffers, Transferred handler) override {
      stream.async_write_some(buffers, boost::asio::bind_executor(stream.get_executor(), std::move(handler)));
    }
    void teardown(boost::beast::role_type role, Done done) override {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream, boost::asio::bind_executor(stream.get_executor(), std::move(done)));
    }

    Stream stream;
  };

  // One read or write: the sequence's first buffers go to the transport
  // with the handler erased.
  template <class List, class Op, class Buffers, class Token>
  auto transfer(List Transport::*list, Op op, const Buffers& buffers, Token& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [list, op](Transferred handler, Transport* transport, const Buffers& buffers) {
          (transport->*op)((transport->*list).take(buffers), std::move(handler));
        },
        token, transport_.get(), buffers);
  }

  std::unique_ptr<Transport> transport_;
};

}  // namespace velm::providers
