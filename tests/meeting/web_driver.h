// A WebKitWebDriver of the test's own, driving the program it starts (the
// program allows automation only when started for tests), with the few
// commands the whole-meeting test needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace velm::meeting_test {

class WebDriver {
 public:
  // Starts the driver on a free loopback port; it passes this process's
  // environment on to the program.
  WebDriver();
  // Ends the session (which closes the program) and the driver.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Opens a session on `program` started with `args`.
  std::expected<void, std::string> open(const std::string& program, const std::vector<std::string>& args);
  // Runs `body` in the page as a function's body; its return value.
  std::expected<boost::json::value, std::string> run(std::string_view body);
  // Runs `body` with `done` (the last argument) to call with the result.
  std::expected<boost::json::value, std::string> run_async(std::string_view body);
  // Polls the asynchronous `body` until it hands `done` true or `limit`
  // passes (the limit only fails a hung test); the last reply when it never did.
  std::expected<void, std::string> wait_for(std::string_view body, std::chrono::seconds limit = std::chrono::seconds(60));
  // The program's windows (the hidden ones too), and a switch of the window
  // that `run` and `wait_for` go to.
  std::expected<std::vector<std::string>, std::string> windows();
  std::expected<void, std::string> switch_to(const std::string& window);
  // The page of the current window as PNG bytes.
  std::expected<std::string, std::string> screenshot();
  // The processes the driver started: the program, once `open` succeeded.
  std::vector<pid_t> programs() const;

 private:
  std::expected<boost::json::value, std::string> call(std::string_view method, const std::string& path,
                                                      const std::string& body);
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::string session_;
};

}  // namespace velm::meeting_test
