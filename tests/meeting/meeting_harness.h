// The whole program on a machine of the test's own, and the steps a user
// takes on it: shared by the whole-meeting tests and their benchmark.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account_server.h"
#include "private_display.h"
#include "pulse_daemon.h"
#include "qwen_service.h"
#include "session_bus.h"
#include "sound_stage.h"
#include "web_driver.h"

extern char** environ;

namespace velm::meeting_test {

using namespace std::chrono_literals;
using account::loopback::AccountServer;
using account::loopback::Reply;
using platform::testing::wait_until;

inline constexpr const char* kProgram = VELM_DESKTOP_PROGRAM;
inline constexpr std::string_view kUserName = "Ada Lovelace";

// The exit status of `pid` once it ends by itself within `limit`; -1 when it
// was killed by a signal or did not end in time (then it is killed).
inline int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline pid_t start_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, kProgram, nullptr, nullptr, pointers.data(), environ) == 0 ? pid : -1;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string query_value(std::string_view url, std::string_view key) {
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
inline std::string program_log(const std::filesystem::path& data_dir) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs", error)) {
    text += "--- " + entry.path().filename().string() + "\n" + read_file(entry.path());
  }
  return text;
}

// A session as the home page starts it: Chinese for the user, English for the
// meeting app, with subtitles and listening on and the transcript kept.
inline constexpr const char* kStartSession =
    "const done = arguments[arguments.length - 1];"
    "window.__VELM_INTERNALS__.invoke('start_session', {request: {meetingBundleId: null,"
    "  languages: {mine: 'zh', theirs: 'en'},"
    "  channels: {subtitles: true, listen: true, speakMode: 'continuous', pushToTalkPressed: false,"
    "             originalVolumePercent: 30},"
    "  saveTranscript: true}}).then((s) => done(s.state.status), (e) => done(e));";

// Keeps the lines the page hears in `window.__lines`.
inline constexpr const char* kListenToLines =
    "const done = arguments[arguments.length - 1]; window.__lines = [];"
    "window.__VELM_INTERNALS__.listen('session:segment', (event) => window.__lines.push(event.segment))"
    "  .then(() => done(true), (e) => done(e));";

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
    for (const char* name :
         {"PULSE_SERVER", "VELM_ACCOUNT_ORIGIN", "VELM_AUTOMATION", "LSAN_OPTIONS", "VELM_TEST_OPENED"}) {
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
  platform::testing::PulseDaemon& pulse() { return *pulse_; }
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
inline void sign_in(Machine& machine, WebDriver& driver) {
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
inline void walk_onboarding(WebDriver& driver, bool virtual_mic) {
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

inline std::string shown(const std::expected<boost::json::value, std::string>& reply) {
  return reply ? boost::json::serialize(*reply) : reply.error();
}

// A text as a JavaScript string literal.
inline std::string js(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

inline std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the meeting app says and the user answers, each with the service's
// transcript and translation. The user speaks Chinese to English speakers;
// the speech played is the translation's, which the service does not read.
inline const std::vector<ScriptedLine> kTheirLines = {
    {"Good morning, everyone.", "大家早上好。"},
    {"Let us look at the plan.", "我们来看一下计划。"},
    {"The release is on Friday.", "发布定在星期五。"},
    {"Any questions so far?", "到目前为止有问题吗？"},
};
inline const std::vector<ScriptedLine> kMyLines = {
    {"我同意这个计划。", "I agree with the plan."},
    {"测试已经完成了。", "The tests are done."},
    {"星期五没问题。", "Friday works for me."},
    {"没有问题，谢谢。", "No questions, thank you."},
};
inline constexpr const char* kSummaryOverview = "Ship the release on Friday.";

// The account backend hands out the managed Qwen stream of `service`.
inline void serve_managed_stream(AccountServer& backend, const QwenService& service) {
  backend.script("POST", "/api/v1/app/realtime/credentials",
                 Reply::json(200, fmt::format(R"({{"url":"{}","token":"managed-token-1","expiresAtUnixMs":{}}})",
                                              service.url(), now_unix_ms() + 3'600'000)));
}

// The account backend takes the meeting uploads; the header's answer leaves
// the summary to be asked for, and the summary asked for is ready at once.
inline void serve_meeting_uploads(AccountServer& backend) {
  backend.fallback([](const loopback_http::Request& request) {
    const std::string_view path = request.path();
    if (!path.starts_with("/api/v1/app/meetings/")) return loopback_http::Response(Reply::error(404, "not_scripted"));
    if (request.method == "PUT") return loopback_http::Response::json(200, R"({"summary":{"state":"skipped"}})");
    if (path.ends_with("/segments")) return loopback_http::Response::json(200, "{}");
    if (path.ends_with("/summary")) {
      return loopback_http::Response::json(
          200, fmt::format(R"({{"state":"ready","summary":{{"title":"Release plan","tldr":[{}]}}}})", js(kSummaryOverview)));
    }
    return loopback_http::Response(Reply::error(404, "not_scripted"));
  });
}

// Every string in a JSON text, for finding lines in an upload of any shape.
inline void collect_strings(const boost::json::value& value, std::vector<std::string>& out) {
  if (value.is_string()) out.emplace_back(value.as_string());
  if (value.is_array()) {
    for (const auto& item : value.as_array()) collect_strings(item, out);
  }
  if (value.is_object()) {
    for (const auto& member : value.as_object()) collect_strings(member.value(), out);
  }
}

// The main window and the overlay, each keeping the session's lines in
// `window.__lines` from now on.
struct Windows {
  std::string main;
  std::string overlay;
};
inline std::optional<Windows> listen_in_windows(WebDriver& driver) {
  const auto windows = driver.windows();
  if (!windows) {
    ADD_FAILURE() << windows.error();
    return std::nullopt;
  }
  std::optional<std::string> main_window;
  std::optional<std::string> overlay;
  for (const auto& window : *windows) {
    if (!driver.switch_to(window)) continue;
    const auto page = driver.run("return location.pathname + location.hash;");
    if (!page || !page->is_string()) continue;
    if (page->as_string().ends_with("overlay.html")) overlay = window;
    if (page->as_string().ends_with("#/")) main_window = window;
    const auto listening = driver.run_async(kListenToLines);
    EXPECT_TRUE(listening && *listening == true) << shown(listening);
  }
  if (!main_window || !overlay) {
    ADD_FAILURE() << "the main window or the overlay is missing";
    return std::nullopt;
  }
  EXPECT_TRUE(driver.switch_to(*main_window));
  return Windows{*main_window, *overlay};
}

// The page of `window` as PNG into the folder VELM_TEST_SCREENSHOTS names
// (for a person to look at); nothing without it. Leaves the driver on `back`.
inline void keep_screenshot(WebDriver& driver, const std::string& window, const std::string& back,
                            const std::string& name) {
  const char* folder = std::getenv("VELM_TEST_SCREENSHOTS");
  if (folder == nullptr) return;
  ASSERT_TRUE(driver.switch_to(window));
  const auto png = driver.screenshot();
  ASSERT_TRUE(driver.switch_to(back));
  ASSERT_TRUE(png) << png.error();
  std::ofstream(std::filesystem::path(folder) / (name + ".png"), std::ios::binary) << *png;
}

// Pops the overlay out as the live page's "Pop out subtitles" does, and
// waits until its page is visible (a hidden one draws about once a second).
inline void pop_out_overlay(WebDriver& driver, const Windows& windows) {
  const auto popped = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('set_overlay_visible', {visible: true}).then(() => done(true), (e) => done(e));");
  ASSERT_TRUE(popped && *popped == true) << shown(popped);
  ASSERT_TRUE(driver.switch_to(windows.overlay));
  const auto visible = driver.wait_for("arguments[arguments.length - 1](document.visibilityState === 'visible');");
  ASSERT_TRUE(visible) << visible.error();
  ASSERT_TRUE(driver.switch_to(windows.main));
}

// The session's two streams are in these states.
inline std::string streams_are(std::string_view them, std::string_view me) {
  return fmt::format(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('get_session_snapshot', {{}}).then("
      "  (s) => done(s.state.them.status === '{}' && s.state.me.status === '{}' ? true"
      "              : [s.state.them.status, s.state.me.status]), (e) => done(e));",
      them, me);
}

// One exchange of a meeting: the app says its line, the user answers; the
// service hears each in its own stream, and the line and its translation
// reach the page (and the overlay, for the app's).
class Conversation {
 public:
  Conversation(SoundStage& sound, QwenService& service, WebDriver& driver, Windows windows)
      : sound_(sound), service_(service), driver_(driver), windows_(std::move(windows)) {}

  void exchange(std::size_t index) {
    SCOPED_TRACE(fmt::format("exchange {}", index));
    sound_.app_says(kTheirLines.at(index).source);
    ASSERT_TRUE(wait_until([&] { return service_.sent(Side::them).size() == index + 1; }, 60s))
        << service_.describe();
    expect_in_page(kTheirLines[index], true);
    sound_.user_says(kMyLines.at(index).target);
    ASSERT_TRUE(wait_until([&] { return service_.sent(Side::me).size() == index + 1; }, 60s)) << service_.describe();
    expect_in_page(kMyLines[index], false);
    // Each stream heard only its own speaker.
    EXPECT_EQ(service_.extra_utterances(Side::them), 0) << service_.describe();
    EXPECT_EQ(service_.extra_utterances(Side::me), 0) << service_.describe();
  }

  const Windows& windows() const { return windows_; }

 private:
  void expect_in_page(const ScriptedLine& line, bool in_overlay) {
    const auto card = driver_.wait_for(fmt::format(
        "arguments[arguments.length - 1]([...document.querySelectorAll('.live-card')].some("
        "  (card) => card.dataset.stability === 'final'"
        "    && card.querySelector('.live-source').textContent.includes({})"
        "    && card.querySelector('.live-target').textContent.includes({})));",
        js(line.source), js(line.target)));
    EXPECT_TRUE(card) << card.error() << "\n" << page_lines();
    if (!in_overlay) return;
    ASSERT_TRUE(driver_.switch_to(windows_.overlay));
    const auto subtitle = driver_.wait_for(fmt::format(
        "arguments[arguments.length - 1]([...document.querySelectorAll('.overlay-line')].some("
        "  (l) => l.textContent.includes({})));",
        js(line.target)));
    EXPECT_TRUE(subtitle) << subtitle.error();
    ASSERT_TRUE(driver_.switch_to(windows_.main));
  }

  // What the page shows and heard, for a failure's message.
  std::string page_lines() {
    return shown(driver_.run(
        "return [location.hash, [...document.querySelectorAll('.live-card')].slice(-4).map("
        "  (c) => [c.dataset.stability, c.textContent]), window.__lines.slice(-4)];"));
  }

  SoundStage& sound_;
  QwenService& service_;
  WebDriver& driver_;
  Windows windows_;
};

// Starts a session from the main window on the meeting app the program
// detects; both streams open on the service.
inline void start_session(WebDriver& driver, SoundStage& sound, QwenService& service) {
  // The app's stream is on the sound server before the start looks for it.
  ASSERT_TRUE(wait_until([&] { return sound.app_volume_percent() == 100; }, 30s));
  const auto started = driver.run_async(kStartSession);
  ASSERT_TRUE(started && *started == "live") << shown(started);
  const auto streaming = driver.wait_for(streams_are("streaming", "streaming"));
  ASSERT_TRUE(streaming) << streaming.error() << "\n" << service.describe();
  ASSERT_TRUE(wait_until([&] { return service.open(Side::them) && service.open(Side::me); }, 30s))
      << service.describe();
}

// Every line the service sent, on its side, is in the history (of one
// meeting or of several) as a final line.
inline void expect_in_history(WebDriver& driver, const QwenService& service) {
  const auto lines = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "const internals = window.__VELM_INTERNALS__;"
      "internals.invoke('list_meetings', {request: {limit: 20, offset: 0, search: null}}).then(async (page) => {"
      "  const lines = [];"
      "  for (const meeting of page.items) {"
      "    const segments = await internals.invoke('list_meeting_segments', {request: {meetingId: meeting.id,"
      "      offset: 0, limit: 500, search: null, speaker: null}});"
      "    for (const s of segments.items) {"
      "      if (s.stability === 'final') lines.push([s.stream, s.sourceText, s.targetText]);"
      "    }"
      "  }"
      "  done(lines);"
      "}).catch((e) => done(e));");
  ASSERT_TRUE(lines && lines->is_array()) << shown(lines);
  for (const Side side : {Side::them, Side::me}) {
    const std::string stream = side == Side::them ? "them" : "me";
    for (const SentLine& sent : service.sent(side)) {
      const boost::json::value line{boost::json::string(stream), boost::json::string(sent.line.source),
                                    boost::json::string(sent.line.target)};
      EXPECT_NE(std::ranges::find(lines->as_array(), line), lines->as_array().end())
          << "missing from the history: " << boost::json::serialize(line) << "\nhistory: " << shown(lines);
    }
  }
}

// The Markdown files the program wrote into the user's home.
inline std::string exported_markdown() {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("HOME"), error)) {
    if (entry.is_regular_file(error) && entry.path().extension() == ".md") text += read_file(entry.path());
  }
  return text;
}

}  // namespace velm::meeting_test

namespace velm::meeting_test {

// The program `driver` opened, signed in and through its onboarding, with
// the meeting app and the user's microphone on the sound server, "Velmora
// Mic" recorded and both windows keeping the session's lines; `windows` is
// set on success.
inline void ready_with_sound(Machine& machine, WebDriver& driver, SoundStage& sound,
                             std::optional<Windows>& windows) {
  ASSERT_NO_FATAL_FAILURE(sign_in(machine, driver));
  ASSERT_NO_FATAL_FAILURE(walk_onboarding(driver, /*virtual_mic=*/true));
  sound.start();
  sound.record_virtual_mic();
  windows = listen_in_windows(driver);
  ASSERT_TRUE(windows);
}

// The same on the program opened here.
inline void open_with_sound(Machine& machine, WebDriver& driver, SoundStage& sound, std::optional<Windows>& windows) {
  ASSERT_TRUE(driver.open(kProgram, {}));
  ASSERT_NO_FATAL_FAILURE(ready_with_sound(machine, driver, sound, windows));
}

}  // namespace velm::meeting_test
