// WebKitWebDriver drives a program built on the shell, as the program's own
// browser tests do: only when the program was started for tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace velm::desktop::gtk {
namespace {

// Limits how long open_session() polls for the driver's first answer.
constexpr auto bound = std::chrono::seconds(90);

// Binding to port 0 lets the kernel pick an unused loopback port, and getsockname() reads the
// choice back. The socket is closed again so that the driver can bind the number itself.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Joins the pieces of a chunked HTTP body. In "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1,
// so five bytes are taken from offset 3 and 1 + 2 + 5 + 2 = 10 are removed; the size 0 then ends
// the loop.
std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    if (size == 0) break;
    out.append(body.substr(line_end + 2, size));
    // The clamp matters for a body cut short: remove_prefix() past the end is undefined.
    body.remove_prefix(std::min(body.size(), line_end + 2 + size + 2));
  }
  return out;
}

// One WebDriver request over a fresh connection; the reply's "value".
std::expected<boost::json::value, std::string> request(int port, std::string_view method,
                                                       std::string_view path, std::string_view body = "") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::unexpected("no connection");
  }
  // "Connection: close" has the driver close the socket after its reply, so the read loop below
  // can take everything up to end of file without looking at a length.
  const std::string text = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, path, body.size(), body);
  (void)!write(fd, text.data(), text.size());
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::unexpected("no reply");
  const std::string_view head(reply.data(), head_end);
  std::string content = reply.substr(head_end + 4);
  // The size lines of a chunked body would otherwise stand between the pieces of JSON and fail the
  // parse.
  if (head.find("chunked") != std::string_view::npos) content = dechunk(content);
  boost::system::error_code error;
  auto value = boost::json::parse(content, error);
  if (error || !value.is_object() || !value.as_object().contains("value")) {
    return std::unexpected("unreadable reply: " + content);
  }
  // Tested after the parse, so a WebDriver error comes back as its whole JSON text, which the
  // assertions print.
  if (head.find(" 200 ") == std::string_view::npos) return std::unexpected(boost::json::serialize(value));
  return value.as_object().at("value");
}

// Owns one driver process and at most one session. open_session() has to succeed before get() or
// run_async(), since both build their paths from session_.
class Driver {
 public:
  Driver() : port_(free_port()) {
    // The driver passes its environment on to the program it starts.
    setenv("VELM_AUTOMATION", "1", 1);
    std::string driver = "/usr/bin/WebKitWebDriver";
    std::string port = fmt::format("--port={}", port_);
    char* argv[] = {driver.data(), port.data(), nullptr};
    // Passing environ hands over the variable set above; a failed spawn leaves -1, which started()
    // reports and the destructor skips.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Driver() {
    unsetenv("VELM_AUTOMATION");
    // The session is deleted while the driver is still alive to answer; only then is the process
    // ended and reaped.
    if (!session_.empty()) (void)request(port_, "DELETE", "/session/" + session_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // Waits until the driver answers, then opens a session on the program.
  std::expected<void, std::string> open_session() {
    const auto end = std::chrono::steady_clock::now() + bound;
    // A refused connection is expected until the driver listens, so any error here just means
    // another try 50 ms later.
    while (!request(port_, "GET", "/status")) {
      if (std::chrono::steady_clock::now() > end) return std::unexpected("the driver did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the WebKitWebDriver process, starting
    }
    boost::json::object options{{"binary", VELM_AUTOMATION_HOST}, {"args", boost::json::array{"--automation"}}};
    // The nested pairs become JSON objects: capabilities, alwaysMatch, then the browser options
    // with the program to start and its arguments.
    boost::json::object capabilities{
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
    auto opened = request(port_, "POST", "/session", boost::json::serialize(capabilities));
    if (!opened) return std::unexpected(opened.error());
    session_ = opened->as_object().at("sessionId").as_string();
    return {};
  }

  std::expected<boost::json::value, std::string> get(std::string_view what) {
    return request(port_, "GET", fmt::format("/session/{}/{}", session_, what));
  }
  // The execute/async endpoint adds a callback as the script's last argument and replies with the
  // value the script passes to it.
  std::expected<boost::json::value, std::string> run_async(std::string_view script) {
    const boost::json::object body{{"script", script}, {"args", boost::json::array{}}};
    return request(port_, "POST", fmt::format("/session/{}/execute/async", session_),
                   boost::json::serialize(body));
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string session_;
};

TEST(Automation, TheDriverRunsThePagesOfAProgramStartedForTests) {
  Driver driver;
  ASSERT_TRUE(driver.started());
  auto session = driver.open_session();
  ASSERT_TRUE(session) << session.error();
  auto url = driver.get("url");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "velm://localhost/index.html");
  // A rejected call also reaches done, as {failed: ...}, so it shows up in the comparison below
  // instead of leaving the script waiting for its timeout. The host program answers a call with
  // its own arguments, hence the same {"n":2} is expected back.
  auto reply = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('echo', {n: 2}).then(done, (e) => done({failed: e}));");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(boost::json::serialize(*reply), R"({"n":2})");
}

}  // namespace
}  // namespace velm::desktop::gtk
