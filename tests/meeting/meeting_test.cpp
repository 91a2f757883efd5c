// A whole meeting on the real program: velm_desktop on a private X display,
// session bus with a keyring and sound server, the account backend played by
// a loopback server, driven through WebKitWebDriver as a user would drive it.
#include <array>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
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
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/store.h"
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

// What the program logged, for a failure's message.
std::string program_log(const std::filesystem::path& data_dir) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs", error)) {
    text += "--- " + entry.path().filename().string() + "\n" + read_file(entry.path());
  }
  return text;
}

// A session as the home page starts it: Chinese for the user, English for the
// meeting app, with subtitles and listening on and the transcript kept.
constexpr const char* kStartSession =
    "const done = arguments[arguments.length - 1];"
    "window.__VELM_INTERNALS__.invoke('start_session', {request: {meetingBundleId: null,"
    "  languages: {mine: 'zh', theirs: 'en'},"
    "  channels: {subtitles: true, listen: true, speakMode: 'continuous', pushToTalkPressed: false,"
    "             originalVolumePercent: 30},"
    "  saveTranscript: true}}).then((s) => done(s.state.status), (e) => done(e));";

// Keeps the lines the page hears in `window.__lines`.
constexpr const char* kListenToLines =
    "const done = arguments[arguments.length - 1]; window.__lines = [];"
    "window.__VELM_INTERNALS__.listen('session:segment', (event) => window.__lines.push(event.segment))"
    "  .then(() => done(true), (e) => done(e));";

// Everything the program meets on a user's machine, private to the test:
// display, session bus and keyring, sound server, browser, account backend.
class Machine {
 public:
  // With `fake_audio`, the program hears a meeting app and a microphone of
  // its own instead of the sound server's.
  explicit Machine(bool fake_audio = false) {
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
    if (fake_audio) setenv("VELM_FAKE_AUDIO", "1", 1);
    setenv("LSAN_OPTIONS", "suppressions=" VELM_MEETING_LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
    install_browser();
  }
  ~Machine() {
    for (const char* name : {"PULSE_SERVER", "VELM_ACCOUNT_ORIGIN", "VELM_AUTOMATION", "LSAN_OPTIONS", "VELM_TEST_OPENED",
                             "VELM_FAKE_AUDIO"}) {
      unsetenv(name);
    }
    if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
  }

  const std::string& failure() const { return failure_; }
  const std::filesystem::path& folder() const { return display_->folder(); }
  // Where the program keeps its database and logs (the keyring's session
  // moved the data folder to its own).
  std::filesystem::path data_dir() const {
    return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "io.velmora.desktop";
  }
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

// Signs in as a user does: the page sends the browser to the account site,
// whose callback a second start of the program hands over.
void sign_in(Machine& machine, WebDriver& driver) {
  machine.backend().script("POST", "/api/v1/auth/app/token", Reply::json(200, R"({"token":"account-token-1"})"));
  machine.backend().script("GET", "/api/v1/me", Reply::json(200, account::loopback::me_json("user-1", kUserName)));
  // The account loads from the keyring first, then asks for a sign-in.
  const auto gate = driver.wait_for(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('get_account', {}).then("
      "  (a) => done(a.status === 'signedOut' && a.account === null"
      "              && document.querySelector('.signin-gate .btn.primary') !== null),"
      "  () => done(false));");
  ASSERT_TRUE(gate) << gate.error();
  ASSERT_TRUE(driver.run("document.querySelector('.signin-gate .btn.primary').click();"));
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
  const auto signed_in = driver.wait_for(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('get_account', {}).then("
      "  (a) => done(a.status === 'signedIn' && a.account && a.account.name === 'Ada Lovelace'"
      "              && document.querySelector('.signin-gate') === null),"
      "  () => done(false));");
  EXPECT_TRUE(signed_in) << signed_in.error();
}

// Walks the onboarding a signed-in user meets first, to the main page.
// `virtual_mic`: the sound server holds the program's virtual microphone.
void walk_onboarding(WebDriver& driver, bool virtual_mic) {
  const auto onboarding =
      driver.wait_for("arguments[arguments.length - 1](location.hash.startsWith('#/onboarding'));");
  ASSERT_TRUE(onboarding) << onboarding.error();
  const std::array steps{"permissions", "device", "languages", "try", "connect"};
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const std::string_view step = steps[index];
    SCOPED_TRACE(step);
    // The page must have drawn the step, not only moved its address: a
    // click on the previous step's button would lead to this step again.
    const auto shown = driver.wait_for(fmt::format(
        "arguments[arguments.length - 1]([...document.querySelectorAll('.step-list li')]"
        ".findIndex((li) => li.getAttribute('aria-current') === 'step') === {});",
        index));
    ASSERT_TRUE(shown) << shown.error();
    if (step == "device" && virtual_mic) {
      // The program made the virtual microphone at start: nothing to install.
      const auto ready = driver.wait_for(
          "arguments[arguments.length - 1](document.querySelector('.step-content .banner.success') !== null);");
      EXPECT_TRUE(ready) << ready.error();
    }
    ASSERT_TRUE(driver.run("document.querySelector('.onboarding-footer .btn.primary').click();"));
  }
  const auto done = driver.wait_for(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('get_settings', {}).then("
      "  (s) => done(s.onboardingDone === true && location.hash === '#/'), () => done(false));");
  EXPECT_TRUE(done) << done.error();
  // The main window shows who is signed in.
  const auto shown = driver.wait_for(fmt::format(
      "const name = document.querySelector('.account-name');"
      "arguments[arguments.length - 1](name !== null && name.textContent === '{}');",
      kUserName));
  EXPECT_TRUE(shown) << shown.error();
}

TEST(Meeting, AWholeMeetingOnTheRealProgram) {
  Machine machine;
  ASSERT_EQ(machine.failure(), "");
  auto driver = std::make_unique<WebDriver>();
  {
    SCOPED_TRACE("1. first start");
    ASSERT_TRUE(driver->open(kProgram, {}));
    EXPECT_TRUE(wait_until([&] {
      const auto sources = machine.pulse().pactl({"list", "short", "sources"});
      return sources && sources->find(platform::kMicSourceId) != std::string::npos;
    }, 60s));
  }
  ASSERT_NO_FATAL_FAILURE(sign_in(machine, *driver));
  ASSERT_NO_FATAL_FAILURE(walk_onboarding(*driver, /*virtual_mic=*/true));
  driver.reset();
  // Steps 3 (translating the meeting app's speech) and 4 (history, export,
  // sync and summary of the ended meeting) belong here; the mock provider's
  // session runs in the test below.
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

TEST(Meeting, ASessionFromThePageSendsLiveLinesToItsWindowsAndIsKeptInTheHistory) {
  Machine machine(/*fake_audio=*/true);
  ASSERT_EQ(machine.failure(), "");
  auto driver = std::make_unique<WebDriver>();
  ASSERT_TRUE(driver->open(kProgram, {}));
  ASSERT_NO_FATAL_FAILURE(sign_in(machine, *driver));
  ASSERT_NO_FATAL_FAILURE(walk_onboarding(*driver, /*virtual_mic=*/false));
  std::string meeting_id;
  std::string line_id;
  std::string line_source;
  {
    SCOPED_TRACE("a session from the page sends its lines live to the main window and the overlay");
    // Each window hears the session's lines from the start, as its page does.
    const auto windows = driver->windows();
    ASSERT_TRUE(windows) << windows.error();
    std::optional<std::string> main_window;
    std::optional<std::string> overlay;
    for (const auto& window : *windows) {
      ASSERT_TRUE(driver->switch_to(window));
      const auto page = driver->run("return location.pathname + location.hash;");
      ASSERT_TRUE(page && page->is_string());
      if (page->as_string().ends_with("overlay.html")) overlay = window;
      if (page->as_string().ends_with("#/")) main_window = window;
      const auto listening = driver->run_async(kListenToLines);
      ASSERT_TRUE(listening && *listening == true);
    }
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(overlay);
    ASSERT_TRUE(driver->switch_to(*main_window));
    const auto started = driver->run_async(kStartSession);
    ASSERT_TRUE(started && *started == "live") << (started ? boost::json::serialize(*started) : started.error());
    const auto live = driver->wait_for(
        "arguments[arguments.length - 1](location.hash === '#/live' && window.__lines.some("
        "  (l) => l.stability === 'final' && l.sourceText !== ''));");
    ASSERT_TRUE(live) << live.error();
    const auto line = driver->run(
        "const l = window.__lines.find((l) => l.stability === 'final' && l.sourceText !== '');"
        "return [l.id, l.sourceText];");
    ASSERT_TRUE(line && line->is_array()) << (line ? boost::json::serialize(*line) : line.error());
    line_id = line->as_array().at(0).as_string();
    line_source = line->as_array().at(1).as_string();
    // The live page draws the line as a card.
    const auto drawn = driver->wait_for(fmt::format(
        "arguments[arguments.length - 1]([...document.querySelectorAll('.live-card')].some("
        "  (card) => card.textContent.includes({})));",
        boost::json::serialize(boost::json::value(line_source))));
    EXPECT_TRUE(drawn) << drawn.error();

    ASSERT_TRUE(driver->switch_to(*overlay));
    const auto shown = driver->wait_for(fmt::format(
        "arguments[arguments.length - 1](window.__lines.some((l) => l.id === '{0}' && l.stability === 'final')"
        "  && document.querySelector('.overlay-line[data-segment-id=\"{0}\"]') !== null);",
        line_id));
    EXPECT_TRUE(shown) << shown.error();
    ASSERT_TRUE(driver->switch_to(*main_window));
  }
  {
    SCOPED_TRACE("stopped, the meeting is in the history with its lines read back");
    const auto stopped = driver->run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('stop_session', {}).then(() => done(true), (e) => done(e));");
    ASSERT_TRUE(stopped && *stopped == true) << (stopped ? boost::json::serialize(*stopped) : stopped.error());
    const auto listed = driver->wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_meetings', {request: {limit: 20, offset: 0, search: null}}).then("
        "  (p) => done(p.total === 1 && p.items.length === 1), () => done(false));");
    ASSERT_TRUE(listed) << listed.error();
    const auto id = driver->run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_meetings', {request: {limit: 20, offset: 0, search: null}}).then("
        "  (p) => done(p.items[0].id), (e) => done(e));");
    ASSERT_TRUE(id && id->is_string()) << (id ? boost::json::serialize(*id) : id.error());
    meeting_id = id->as_string();
    const auto lines = driver->run_async(fmt::format(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_meeting_segments', {{request: {{meetingId: '{}', offset: 0,"
        "  limit: 500, search: null, speaker: null}}}}).then("
        "  (p) => done(p.items.filter((s) => s.id === '{}').map((s) => s.sourceText)), (e) => done(e));",
        meeting_id, line_id));
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(*lines, boost::json::array{boost::json::string(line_source)}) << boost::json::serialize(*lines);
  }
}

// The program as the driver starts it, behind a shell that records how it
// ended (the driver reaps the program itself, so the test could not).
class RecordedProgram {
 public:
  explicit RecordedProgram(const std::filesystem::path& folder)
      : script_(folder / "recorded-program"), status_(folder / "program-status") {
    // No core file: the crash test kills the program with SIGSEGV on purpose.
    std::ofstream(script_) << fmt::format("#!/bin/sh\nulimit -c 0\n\"{}\" \"$@\"\necho $? > \"{}.part\"\nmv \"{}.part\" \"{}\"\n",
                                          kProgram, status_.string(), status_.string(), status_.string());
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
  ~RecordedProgram() {
    // A failed test leaves no program behind to take the next test's lock.
    if (pid_ > 0 && kill(pid_, 0) == 0) kill(pid_, SIGKILL);
  }

  // Opens `driver` on the program; its process id, or -1.
  pid_t open(WebDriver& driver) {
    if (auto opened = driver.open(script_.string(), {}); !opened) {
      ADD_FAILURE() << opened.error();
      return -1;
    }
    for (const pid_t shell : driver.programs()) {
      for (const pid_t program : desktop::gtk::testing::child_processes(shell)) pid_ = program;
    }
    return pid_;
  }
  // How the program ended: its exit status, or 128 + the signal that killed it.
  std::optional<int> wait_status() const {
    if (!wait_until([&] { return std::filesystem::exists(status_); }, 60s)) return std::nullopt;
    return std::stoi(read_file(status_));
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path status_;
  pid_t pid_ = -1;
};

TEST(Meeting, SigtermDuringASessionEndsTheMeetingAndExitsZero) {
  Machine machine(/*fake_audio=*/true);
  ASSERT_EQ(machine.failure(), "");
  RecordedProgram recorded(machine.folder());
  {
    WebDriver driver;
    const pid_t pid = recorded.open(driver);
    ASSERT_GT(pid, 0);
    // The page hears the session's lines as the live page does.
    const auto listening = driver.run_async(kListenToLines);
    ASSERT_TRUE(listening && *listening == true) << (listening ? boost::json::serialize(*listening) : listening.error());
    const auto started = driver.run_async(kStartSession);
    ASSERT_TRUE(started && *started == "live") << (started ? boost::json::serialize(*started) : started.error());
    // A meeting with no closed line is dropped, not kept: wait for one.
    const auto closed = driver.wait_for(
        "arguments[arguments.length - 1](window.__lines.some((l) => l.stability === 'final'));");
    ASSERT_TRUE(closed) << closed.error() << "\n" << program_log(machine.data_dir());

    kill(pid, SIGTERM);
    EXPECT_EQ(recorded.wait_status(), 0) << "the program did not quit cleanly on SIGTERM";
  }
  // Read before any next start, which would end a meeting left live itself.
  auto store = store::Store::open(machine.data_dir() / "velm.db");
  ASSERT_TRUE(store.has_value());
  const auto live = store::live_meetings(**store, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->empty()) << "a meeting was left live";
  const auto listed = store::list_meetings(**store, store::MeetingListQuery{});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->total, 1u);
}

TEST(Meeting, ANativeCrashWritesTheCrashLog) {
  Machine machine;
  ASSERT_EQ(machine.failure(), "");
  RecordedProgram recorded(machine.folder());
  WebDriver driver;
  const pid_t pid = recorded.open(driver);
  ASSERT_GT(pid, 0);
  // The program answers commands once set up, and it sets up its logs (and
  // the crash log) first.
  const auto answering = driver.wait_for(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('get_settings', {}).then(() => done(true), () => done(false));");
  ASSERT_TRUE(answering) << answering.error();
  kill(pid, SIGSEGV);
  EXPECT_EQ(recorded.wait_status(), 128 + SIGSEGV);
  const std::string log = read_file(machine.data_dir() / "logs" / "crash.log");
  EXPECT_NE(log.find(" native crash: exception 0x0000000b in "), std::string::npos)
      << program_log(machine.data_dir());
}

}  // namespace
}  // namespace velm::meeting_test
