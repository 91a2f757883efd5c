#include "chat_server.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace velm::llm::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string chat_completion_json(std::string_view content) {
  boost::json::object message{{"role", "assistant"}, {"content", content}};
  boost::json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  boost::json::object reply{{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"choices", boost::json::array{choice}}};
  return boost::json::serialize(reply);
}

Reply Reply::answer(std::string_view content) { return Reply{Action::respond, 200, chat_completion_json(content)}; }

struct ChatServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;  // guards the three below
  std::condition_variable arrived;
  std::deque<Reply> replies;
  std::deque<ReceivedRequest> received;
  std::size_t count = 0;

  // Timers of the held requests; touched on the I/O thread only.
  std::list<asio::steady_timer*> held;

  Reply take_reply(ReceivedRequest request) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
    ++count;
    arrived.notify_all();
    if (replies.empty()) return Reply{Reply::Action::respond, 500, "no reply scripted"};
    Reply reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      ReceivedRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers[name] = std::string(field.value());
      }
      request.body = req.body();
      bool keep_alive = req.keep_alive();
      Reply reply = take_reply(std::move(request));
      if (reply.action == Reply::Action::drop) co_return;
      if (reply.action == Reply::Action::hold) {
        asio::steady_timer timer(io, asio::steady_timer::time_point::max());
        auto it = held.insert(held.end(), &timer);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        held.erase(it);
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(reply.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [write_error, written] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (write_error || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ChatServer::ChatServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

ChatServer::~ChatServer() {
  // Stopping the loop and destroying it afterwards destroys the pending
  // connection coroutines, which closes their sockets: a client waiting on
  // a held request sees the connection end.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ChatServer::port() const { return impl_->port; }

std::string ChatServer::base_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void ChatServer::push_reply(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.push_back(std::move(reply));
}

std::optional<ReceivedRequest> ChatServer::next_request(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->received.empty(); })) return std::nullopt;
  ReceivedRequest request = std::move(impl_->received.front());
  impl_->received.pop_front();
  return request;
}

void ChatServer::release_held() {
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto* timer : impl->held) timer->cancel();
  });
}

std::size_t ChatServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->count;
}

}  // namespace velm::llm::loopback
