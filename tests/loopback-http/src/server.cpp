/*
 * Accepts loopback connections on one I/O thread and serves each in its own coroutine, which reads
 * a request, records it, picks an answer and writes it, then repeats while the connection stays
 * open. Test threads meet the I/O thread at one mutex, which covers the routes, the fallback and
 * the received requests. The timers of held requests have no lock, so a release is posted to the
 * I/O thread. Teardown stops the loop and joins the thread before the shared state goes.
 */
#include "velm/loopback-http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace velm::loopback_http {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// An empty method matches every request and `path` is then ignored: ("", "/list") also matches a
// POST to "/upload".
bool on_route(const Request& request, std::string_view method, std::string_view path) {
  return method.empty() || (request.method == method && request.path() == path);
}

// A header sent twice keeps only its last value, since the map entry is overwritten.
Request record(const http::request<http::string_body>& req, std::size_t connection) {
  Request request{std::string(req.method_string()), std::string(req.target()), {}, req.body(), connection};
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = std::string(field.value());
  }
  return request;
}

}  // namespace

// Without a '?' find gives npos and substr takes the whole target. The view points into `target`,
// so it must not outlive the request.
std::string_view Request::path() const { return std::string_view(target).substr(0, target.find('?')); }

Response Response::json(unsigned status, std::string body) { return Response{Action::respond, status, std::move(body)}; }

// `serve` returns on a drop before it reads the status, so the 0 is not sent.
Response Response::dropped() { return Response{Action::drop, 0}; }

Response Response::held() && {
  action = Action::hold;
  return std::move(*this);
}

Response Response::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  std::size_t connections = 0;  // accepted so far; touched on the I/O thread only

  struct Route {
    Handler handler{};             // when set, answers every request
    std::deque<Response> script{}; // otherwise these, in order
    bool last_used = false;        // the one scripted response left has answered
  };
  struct Received {
    Request request;
    // Entries are marked, not erased, so that request_count still counts those already returned.
    bool handed_out = false;  // next_request returned it
  };
  mutable std::mutex mutex;  // guards the four below
  std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Route> routes;  // (method, path) -> route
  Handler fallback = [](const Request&) { return Response{.status = 404, .content_type = ""}; };
  std::vector<Received> received;  // every request, in order

  // Timers of the held requests; touched on the I/O thread only.
  std::list<asio::steady_timer*> held;

  // Records the request, then picks its answer; a handler runs unlocked so
  // that it may call the server.
  Response answer(Request request) {
    std::unique_lock lock(mutex);
    received.push_back({std::move(request)});
    arrived.notify_all();
    const Request& current = received.back().request;
    // A copy, because another thread may replace the route or the fallback once the lock is
    // released.
    Handler handler = fallback;
    if (auto route = routes.find({current.method, std::string(current.path())}); route != routes.end()) {
      Route& found = route->second;
      if (!found.handler && !found.script.empty()) return take_scripted(found);
      if (found.handler) handler = found.handler;
    }
    Request copy = current;  // `received` may grow while the handler runs
    lock.unlock();
    return handler(copy);
  }

  // Needs the mutex held and a script that is not empty. With "first" and "second" queued, one
  // request pops "first"; the next finds a single response, sets `last_used` and gets a copy of
  // "second", as do later ones.
  static Response take_scripted(Route& route) {
    if (route.script.size() == 1) {
      route.last_used = true;
      return route.script.front();
    }
    Response response = std::move(route.script.front());
    route.script.pop_front();
    return response;
  }

  // The timer has no real expiry, so a cancel is what ends the wait. as_tuple delivers the
  // cancel's error as a value; an exception would end the connection unanswered.
  asio::awaitable<void> hold() {
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    auto it = held.insert(held.end(), &timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    held.erase(it);
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    // Kept across requests, because one read may also bring in bytes of the next request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      const bool keep_alive = req.keep_alive();
      Response response = answer(record(req, connection));
      if (response.action == Response::Action::drop) co_return;
      // Suspends this connection alone: others are served meanwhile, but its own next request
      // stays unread until this answer is written.
      if (response.action == Response::Action::hold) co_await hold();
      http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
      if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
      // insert keeps repeated names as separate fields, where set would replace the earlier one.
      for (const auto& [name, value] : response.headers) res.insert(name, value);
      res.body() = std::move(response.body);
      res.keep_alive(keep_alive);
      // Sets Content-Length from the body, so the body must be in place by now.
      res.prepare_payload();
      auto [write_error, written] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (write_error || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket), ++connections), asio::detached);
    }
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system pick a free port, known only from here on. It is stored
  // before the thread starts, so port() needs no lock.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

Server::~Server() {
  // Destroying the stopped loop destroys the pending connection coroutines,
  // which closes their sockets: a client waiting on a held request sees the
  // connection end.
  impl_->io.stop();
  // Waits for a handler still running, so the server must not be destroyed from within one.
  impl_->thread.join();
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

void Server::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(handler)};
}

void Server::script(std::string method, std::string path, Response response) {
  std::lock_guard lock(impl_->mutex);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  // A standing response that has answered gives way to the newly scripted one.
  if (route.last_used || route.handler) route = {};
  // A last response that has not answered yet keeps its place, and the new one queues behind it.
  route.script.push_back(std::move(response));
}

void Server::fallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::optional<Request> Server::next_request(std::string_view method, std::string_view path,
                                            std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  std::optional<Request> found;
  auto find_untaken = [&] {
    for (auto& entry : impl_->received) {
      if (entry.handed_out || !on_route(entry.request, method, path)) continue;
      entry.handed_out = true;
      found = entry.request;
      return true;
    }
    return false;
  };
  // The predicate is checked before any waiting, so a limit of 0 still finds a request already
  // recorded. On a timeout `found` stays empty, which makes the result of wait_for redundant.
  impl_->arrived.wait_for(lock, limit, find_untaken);
  return found;
}

std::size_t Server::request_count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (const auto& entry : impl_->received) count += on_route(entry.request, method, path) ? 1 : 0;
  return count;
}

void Server::release_held() {
  // A request is recorded and its timer listed in one uninterrupted step of the I/O thread. A
  // release posted after next_request returned that request therefore finds its timer.
  asio::post(impl_->io, [impl = impl_.get()] {
    // cancel only queues the waiting coroutines, so none erases its list entry during this loop.
    for (auto* timer : impl->held) timer->cancel();
  });
}

}  // namespace velm::loopback_http
