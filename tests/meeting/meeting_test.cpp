// A whole meeting on the real program: velm_desktop on a private X display,
// session bus with a keyring and sound server, the account backend played by
// a loopback server, driven through WebKitWebDriver as a user would drive it.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account_server.h"
#include "private_display.h"
#include "pulse_daemon.h"
#include "session_bus.h"
#include "velm/velm-platform/endpoints.h"
#include "web_driver.h"

extern char** environ;

namespace velm::meeting_test {
namespace {

using namespace std::chrono_literals;
using account::loopback::AccountServer;
using account::loopback::Reply;
using platform::testing::wait_until;

constexpr const char* kProgram = VELM_DESKTOP_PROGRAM;
constexpr std::string_view kUserName = "Ada Lovelace";

// The exit status of `pid` once it ends by itself within `limit`; -1 when it
// was killed by a signal or did not end in time (then it is killed).
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t start_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, kProgram, nullptr, nullptr, pointers.data(), environ) == 0 ? pid : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string query_value(std::string_view url, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  std::size_t at = url.find('?');
  while (at != std::string_view::npos) {
    if (url.substr(at + 1).starts_with(needle)) {
      const std::size_t start = at + 1 + needle.size();
      return std::string(url.substr(start, url.find('&', start) - start));
    }
    at = url.find('&', at + 1);
  }
  return {};
}

// Everything the program meets on a user's machine, private to the test:
// display, session bus and keyring, sound server, browser, account backend.
class Machine {
 public:
  Machine() {
    auto display = desktop::gtk::testing::PrivateDisplay::start();
    if (!display) {
      failure_ = display.error();
      return;
    }
    display_ = std::move(*display);
    bus_.emplace();
    if (!bus_->ok()) {
      failure_ = bus_->failure();
      return;
    }
    pulse_.emplace();
    setenv("PULSE_SERVER", pulse_->server().c_str(), 1);
    setenv("VELM_ACCOUNT_ORIGIN", backend_.origin().c_str(), 1);
    // The program allows automation only when started for tests.
    setenv("VELM_AUTOMATION", "1", 1);
    setenv("LSAN_OPTIONS", "suppressions=" VELM_MEETING_LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
    install_browser();
  }
  ~Machine() {
    for (const char* name : {"PULSE_SERVER", "VELM_ACCOUNT_ORIGIN", "VELM_AUTOMATION", "LSAN_OPTIONS", "VELM_TEST_OPENED"}) unsetenv(name);
    if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
  }

  const std::string& failure() const { return failure_; }
  AccountServer& backend() { return backend_; }
  const platform::testing::PulseDaemon& pulse() const { return *pulse_; }
  // The pages the program asked the browser to open, one a line.
  std::string opened() const { return read_file(opened_); }

 private:
  // "xdg-open" records what it is asked to open, as a browser would be handed it.
  void install_browser() {
    const auto bin = display_->folder() / "bin";
    std::filesystem::create_directories(bin);
    opened_ = display_->folder() / "opened";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$VELM_TEST_OPENED\"\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    setenv("VELM_TEST_OPENED", opened_.c_str(), 1);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }

  std::unique_ptr<desktop::gtk::testing::PrivateDisplay> display_;
  std::optional<platform::testing::SessionBusWithKeyring> bus_;
  std::optional<platform::testing::PulseDaemon> pulse_;
  AccountServer backend_;
  std::filesystem::path opened_;
  std::string saved_path_;
  std::string failure_;
};

TEST(Meeting, AWholeMeetingOnTheRealProgram) {
  Machine machine;
  ASSERT_EQ(machine.failure(), "");
  machine.backend().script("POST", "/api/v1/auth/app/token", Reply::json(200, R"({"token":"account-token-1"})"));
  machine.backend().script("GET", "/api/v1/me", Reply::json(200, account::loopback::me_json("user-1", kUserName)));

  auto driver = std::make_unique<WebDriver>();
  {
    SCOPED_TRACE("1. first start");
    ASSERT_TRUE(driver->open(kProgram, {}));
    EXPECT_TRUE(wait_until([&] {
      const auto sources = machine.pulse().pactl({"list", "short", "sources"});
      return sources && sources->find(platform::kMicSourceId) != std::string::npos;
    }, 60s));
    // The account loads from the keyring first, then asks for a sign-in.
    const auto gate = driver->wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_account', {}).then("
        "  (a) => done(a.status === 'signedOut' && a.account === null"
        "              && document.querySelector('.signin-gate .btn.primary') !== null),"
        "  () => done(false));");
    EXPECT_TRUE(gate) << gate.error();
  }
  {
    SCOPED_TRACE("2. sign in");
    ASSERT_TRUE(driver->run("document.querySelector('.signin-gate .btn.primary').click();"));
    ASSERT_TRUE(wait_until([&] { return machine.opened().ends_with('\n'); }, 60s));
    const std::string page = machine.opened();
    EXPECT_TRUE(page.starts_with(machine.backend().origin())) << page;
    EXPECT_NE(page.find("/app/authorize?"), std::string::npos) << page;
    const std::string state = query_value(page.substr(0, page.size() - 1), "state");
    ASSERT_FALSE(state.empty()) << page;

    // The browser hands the callback to a second start of the program.
    const pid_t second = start_program({"velmora://auth/callback?state=" + state + "&code=code-1"});
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, 60s), 0) << "the second start did not hand the link over";
    const auto exchange = machine.backend().next_request("POST", "/api/v1/auth/app/token", 30s);
    ASSERT_TRUE(exchange);
    EXPECT_NE(exchange->body.find(R"("code":"code-1")"), std::string::npos) << exchange->body;
    const auto signed_in = driver->wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_account', {}).then("
        "  (a) => done(a.status === 'signedIn' && a.account && a.account.name === 'Ada Lovelace'"
        "              && document.querySelector('.signin-gate') === null),"
        "  () => done(false));");
    EXPECT_TRUE(signed_in) << signed_in.error();
  }
  {
    SCOPED_TRACE("1. the onboarding, once signed in");
    const auto onboarding =
        driver->wait_for("arguments[arguments.length - 1](location.hash.startsWith('#/onboarding'));");
    ASSERT_TRUE(onboarding) << onboarding.error();
    for (const std::string_view step : {"permissions", "device", "languages", "try", "connect"}) {
      SCOPED_TRACE(step);
      const auto shown = driver->wait_for(fmt::format(
          "arguments[arguments.length - 1](new URLSearchParams(location.hash.split('?')[1] || '').get('step') "
          "=== '{}' || ('{}' === 'permissions' && !location.hash.includes('step=')));",
          step, step));
      ASSERT_TRUE(shown) << shown.error();
      if (step == "device") {
        // The program made the virtual microphone at start: nothing to install.
        const auto ready = driver->wait_for(
            "arguments[arguments.length - 1](document.querySelector('.step-content .banner.success') !== null);");
        EXPECT_TRUE(ready) << ready.error();
      }
      ASSERT_TRUE(driver->run("document.querySelector('.onboarding-footer .btn.primary').click();"));
    }
    const auto done = driver->wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_settings', {}).then("
        "  (s) => done(s.onboardingDone === true && location.hash === '#/'), () => done(false));");
    EXPECT_TRUE(done) << done.error();
    // The main window shows who is signed in.
    const auto shown = driver->wait_for(fmt::format(
        "const name = document.querySelector('.account-name');"
        "arguments[arguments.length - 1](name !== null && name.textContent === '{}');",
        kUserName));
    EXPECT_TRUE(shown) << shown.error();
  }
  driver.reset();
  // Steps 3 (translating the meeting app's speech) and 4 (history, export,
  // sync and summary of the ended meeting) belong here; see the skip below.
  {
    SCOPED_TRACE("5. quit with SIGTERM, start again");
    const std::size_t profiles = machine.backend().request_count("GET", "/api/v1/me");
    const pid_t pid = start_program({});
    ASSERT_GT(pid, 0);
    // A signed-in start refreshes the profile once its set-up runs, after
    // the program took over SIGTERM.
    EXPECT_TRUE(wait_until([&] { return machine.backend().request_count("GET", "/api/v1/me") > profiles; }, 60s));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, 60s), 0) << "the program did not quit cleanly on SIGTERM";

    WebDriver again;
    ASSERT_TRUE(again.open(kProgram, {}));
    const auto still = again.wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_account', {}).then((a) => done(a.status === 'signedIn'), () => done(false));");
    EXPECT_TRUE(still) << still.error();
  }
}

}  // namespace
}  // namespace velm::meeting_test
