#include "account_server.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace velm::account::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

bool on_route(const ReceivedRequest& request, std::string_view method, std::string_view path) {
  return method.empty() || (request.method == method && path_of(request.target) == path);
}

}  // namespace

Reply Reply::json(unsigned status, std::string body) { return Reply{Action::respond, status, std::move(body), {}}; }

Reply Reply::error(unsigned status, std::string_view code) {
  return json(status, "{\"error\":{\"code\":" + json_quoted(code) + "}}");
}

Reply Reply::dropped() { return Reply{Action::drop, 0, {}, {}}; }

Reply Reply::held() && {
  action = Action::hold;
  return std::move(*this);
}

Reply Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

std::string me_json(std::string_view id, std::string_view name) {
  return "{\"id\":" + json_quoted(id) + ",\"name\":" + json_quoted(name) + "}";
}

struct AccountServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;  // guards the three below
  std::condition_variable arrived;
  struct Route {
    std::deque<Reply> replies;
    bool last_used = false;  // the one reply left has answered a request
  };
  std::map<std::pair<std::string, std::string>, Route> routes;  // (method, path) -> replies
  std::vector<ReceivedRequest> received;                                    // every request, in order
  std::vector<bool> handed_out;  // per request of `received`: next_request returned it

  // Timers of the held requests; touched on the I/O thread only.
  std::list<asio::steady_timer*> held;

  Reply take_reply(ReceivedRequest request) {
    std::lock_guard lock(mutex);
    auto route = routes.find({request.method, path_of(request.target)});
    received.push_back(std::move(request));
    handed_out.push_back(false);
    arrived.notify_all();
    if (route == routes.end() || route->second.replies.empty()) return Reply::error(404, "not_scripted");
    auto& replies = route->second.replies;
    Reply reply = replies.front();
    if (replies.size() > 1) {
      replies.pop_front();
    } else {
      route->second.last_used = true;
    }
    return reply;
  }

  static ReceivedRequest record(const http::request<http::string_body>& req) {
    ReceivedRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    request.body = req.body();
    return request;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      const bool keep_alive = req.keep_alive();
      Reply reply = take_reply(record(req));
      if (reply.action == Reply::Action::drop) co_return;
      if (reply.action == Reply::Action::hold) {
        asio::steady_timer timer(io, asio::steady_timer::time_point::max());
        auto it = held.insert(held.end(), &timer);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        held.erase(it);
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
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

AccountServer::AccountServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

AccountServer::~AccountServer() {
  // Destroying the stopped loop destroys the pending connection coroutines,
  // which closes their sockets: a client waiting on a held request sees
  // the connection end.
  impl_->io.stop();
  impl_->thread.join();
}

std::string AccountServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void AccountServer::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  // A standing reply that has answered gives way to the newly scripted one.
  if (route.last_used) route.replies.clear();
  route.last_used = false;
  route.replies.push_back(std::move(reply));
}

std::optional<ReceivedRequest> AccountServer::next_request(std::string_view method, std::string_view path,
                                                           std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  std::optional<ReceivedRequest> found;
  auto find_untaken = [&] {
    for (std::size_t i = 0; i < impl_->received.size(); ++i) {
      if (impl_->handed_out[i] || !on_route(impl_->received[i], method, path)) continue;
      found = impl_->received[i];
      impl_->handed_out[i] = true;
      return true;
    }
    return false;
  };
  impl_->arrived.wait_for(lock, limit, find_untaken);
  return found;
}

std::size_t AccountServer::request_count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (const auto& request : impl_->received) count += on_route(request, method, path) ? 1 : 0;
  return count;
}

void AccountServer::release_held() {
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto* timer : impl->held) timer->cancel();
  });
}

}  // namespace velm::account::loopback
