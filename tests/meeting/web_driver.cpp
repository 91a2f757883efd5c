/*
 * Starts a WebKitWebDriver process on a loopback port and controls a program through it with the
 * WebDriver protocol, which is JSON over HTTP. Commands go through call, which sends one request
 * with exchange and unwraps the "value" member of the reply. The constructor sets the port and the
 * process id; open then waits for the driver to answer and stores the session id that the later
 * commands put in their paths, so it has to succeed before them. Failed requests come back as
 * error text in std::expected. The destructor ends the session, the driver and then the programs
 * the driver started.
 */
#include "web_driver.h"

#include "private_display.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <thread>

extern char** environ;

namespace velm::meeting_test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Binding to port 0 makes the kernel choose an unused port, which is read back from the socket.
// The acceptor closes on return, which leaves the number for the driver to bind.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// One request on a fresh connection; the reply's status and body.
std::expected<std::pair<unsigned, std::string>, std::string> exchange(unsigned short port, std::string_view method,
                                                                      const std::string& path,
                                                                      const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  // A refused connection ends here as an ordinary error, which open relies on while the driver is
  // still starting up.
  if (error) return std::unexpected("connect: " + error.message());
  // A program that never comes up fails the test instead of hanging it.
  const timeval limit{.tv_sec = 120, .tv_usec = 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  http::request<http::string_body> request(http::string_to_verb(method), path, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  // Derives the Content-Length from the body, so it has to come after the body is set.
  request.prepare_payload();
  http::write(socket, request, error);
  if (error) return std::unexpected("write: " + error.message());
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, error);
  if (error) return std::unexpected("read: " + error.message());
  // The status is passed on without being judged: call insists on 200, while the wait in open
  // takes any reply as a sign of life.
  return std::pair{response.result_int(), std::move(response.body())};
}

}  // namespace

WebDriver::WebDriver() : port_(free_port()) {
  std::string program = "/usr/bin/WebKitWebDriver";
  std::string port = fmt::format("--port={}", port_);
  char* argv[] = {program.data(), port.data(), nullptr};
  // posix_spawn returns an error number instead of setting errno. The -1 stored on failure is what
  // makes open report it and the destructor return early.
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
}

WebDriver::~WebDriver() {
  if (pid_ <= 0) return;
  // Closing the session closes the windows, which leaves the program running
  // in the background as a user's click on close would: it is told to quit,
  // so that the next start of the test finds no instance to hand over to.
  const std::vector<pid_t> programs = desktop::gtk::testing::child_processes(pid_);
  // The session id is empty when open never succeeded, and then there is nothing to close. The
  // result is dropped because the processes have to be ended either way.
  if (!session_.empty()) (void)call("DELETE", "/session/" + session_, "");
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  // The list was taken while the driver was alive, because its children get a new parent once it
  // exits and could no longer be found under its id. They are not children of this process, so
  // waitpid cannot wait for them and the loop below probes with signal 0.
  for (const pid_t program : programs) kill(program, SIGTERM);
  // One deadline covers all the programs together: if the first uses up the 60 seconds, the next
  // is probed and, if still there, killed at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const pid_t program : programs) {
    // The program quits on its own threads; once gone, init reaps it.
    while (kill(program, 0) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (kill(program, 0) == 0) kill(program, SIGKILL);
  }
}

std::expected<boost::json::value, std::string> WebDriver::call(std::string_view method, const std::string& path,
                                                               const std::string& body) {
  auto reply = exchange(port_, method, path, body);
  if (!reply) return std::unexpected(reply.error());
  boost::system::error_code error;
  auto value = boost::json::parse(reply->second, error);
  // The shape is checked before the status, so a reply that is not JSON is reported as unreadable
  // whatever its status. A reply of {"value":null} with status 200 is a success that yields JSON
  // null.
  if (error || !value.is_object() || !value.as_object().contains("value")) {
    return std::unexpected("unreadable reply: " + reply->second);
  }
  if (reply->first != 200) return std::unexpected(reply->second);
  return value.as_object().at("value");
}

std::expected<void, std::string> WebDriver::open(const std::string& program, const std::vector<std::string>& args) {
  if (pid_ <= 0) return std::unexpected("WebKitWebDriver did not start");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Only a failed exchange keeps the loop going; the content of the status reply is not looked at.
  // The deadline is checked after an attempt, so at least one is made.
  while (!exchange(port_, "GET", "/status", "")) {
    if (std::chrono::steady_clock::now() > end) return std::unexpected("the driver did not answer");
    // WebKitWebDriver starts in its own process and cannot tell us when it listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  boost::json::array arguments;
  for (const auto& arg : args) arguments.emplace_back(arg);
  const boost::json::object options{{"binary", program}, {"args", arguments}};
  // The doubled braces matter: Boost.JSON turns a list into an object only when its elements are
  // pairs that begin with a string. With single braces, "alwaysMatch" and its value would become
  // an array of two.
  const boost::json::object capabilities{
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto opened = call("POST", "/session", boost::json::serialize(capabilities));
  if (!opened) return std::unexpected(opened.error());
  session_ = opened->as_object().at("sessionId").as_string();
  return {};
}

std::expected<boost::json::value, std::string> WebDriver::run(std::string_view body) {
  const boost::json::object request{{"script", body}, {"args", boost::json::array{}}};
  return call("POST", fmt::format("/session/{}/execute/sync", session_), boost::json::serialize(request));
}

// The reply comes when the script calls its callback, so this blocks until then. The args are
// empty, which makes the callback the script's only argument.
std::expected<boost::json::value, std::string> WebDriver::run_async(std::string_view body) {
  const boost::json::object request{{"script", body}, {"args", boost::json::array{}}};
  return call("POST", fmt::format("/session/{}/execute/async", session_), boost::json::serialize(request));
}

std::expected<void, std::string> WebDriver::wait_for(std::string_view body, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  for (;;) {
    auto reply = run_async(body);
    // Only the JSON boolean true ends the wait. False, a number or a failed request counts as not
    // yet, and is kept as text so that the final error shows the last answer.
    if (reply && *reply == true) return {};
    last = reply ? boost::json::serialize(*reply) : reply.error();
    if (std::chrono::steady_clock::now() > end) return std::unexpected("never held; last: " + last);
    // The page updates from the program's threads and the web process's.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<std::vector<std::string>, std::string> WebDriver::windows() {
  auto reply = call("GET", fmt::format("/session/{}/window/handles", session_), "");
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_array()) return std::unexpected("unreadable window list: " + boost::json::serialize(*reply));
  std::vector<std::string> handles;
  for (const auto& handle : reply->as_array()) {
    if (handle.is_string()) handles.emplace_back(handle.as_string());
  }
  return handles;
}

// The driver remembers the chosen window within the session, so nothing is stored here and the
// paths of later commands stay the same.
std::expected<void, std::string> WebDriver::switch_to(const std::string& window) {
  const boost::json::object request{{"handle", window}};
  auto reply = call("POST", fmt::format("/session/{}/window", session_), boost::json::serialize(request));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<std::string, std::string> WebDriver::screenshot() {
  auto reply = call("GET", fmt::format("/session/{}/screenshot", session_), "");
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_string()) return std::unexpected("unreadable screenshot: " + boost::json::serialize(*reply));
  const std::string_view text = reply->as_string();
  std::string png(boost::beast::detail::base64::decoded_size(text.size()), '\0');
  // decoded_size is an upper bound that ignores padding, so the string is cut to the count decode
  // really wrote. For "QUI=" 3 bytes are reserved and 2 remain.
  png.resize(boost::beast::detail::base64::decode(png.data(), text.data(), text.size()).first);
  return png;
}

std::vector<pid_t> WebDriver::programs() const { return desktop::gtk::testing::child_processes(pid_); }

}  // namespace velm::meeting_test
