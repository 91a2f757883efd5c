// A whole meeting on the real program: velm_desktop on a private X display,
// session bus with a keyring and sound server, the account backend played by
// a loopback server, driven through WebKitWebDriver as a user would drive it.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "meeting_harness.h"
#include "velm/velm-platform/endpoints.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/store.h"

namespace velm::meeting_test {
namespace {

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
  QwenService service(kTheirLines, kMyLines);
  serve_managed_stream(machine.backend(), service);
  serve_meeting_uploads(machine.backend());
  SoundStage sound(machine.pulse(), machine.folder());
  constexpr std::size_t kExchanges = 3;
  {
    SCOPED_TRACE("3. the meeting app's speech and the user's, each translated for the other");
    sound.start();
    sound.record_virtual_mic();
    const auto windows = listen_in_windows(*driver);
    ASSERT_TRUE(windows);
    ASSERT_NO_FATAL_FAILURE(start_session(*driver, sound, service));
    // Both streams run on the account's managed Qwen stream.
    const auto asked = machine.backend().next_request("POST", "/api/v1/app/realtime/credentials", 10s);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->headers.at("authorization"), "Bearer account-token-1");
    EXPECT_NE(asked->body.find(R"("provider":"qwen")"), std::string::npos) << asked->body;
    EXPECT_EQ(service.authorization(), "Bearer managed-token-1");
    // Listening to the translation turns the meeting app down.
    EXPECT_TRUE(wait_until([&] { return sound.app_volume_percent().value_or(100) < 100; }, 30s))
        << sound.app_volume_percent().value_or(-1);
    Conversation conversation(sound, service, *driver, *windows);
    for (std::size_t index = 0; index < kExchanges; ++index) ASSERT_NO_FATAL_FAILURE(conversation.exchange(index));
    // The meeting app hears the user's translated speech from "Velmora Mic".
    EXPECT_TRUE(wait_until([&] { return sound.virtual_mic_heard(); }, 30s));
  }
  {
    SCOPED_TRACE("4. the ended meeting: history, export, upload and summary");
    ASSERT_TRUE(driver->run("document.querySelector('.controls-bar .btn.primary').click();"));
    const auto ended = driver->wait_for(
        "arguments[arguments.length - 1](/^#\\/meetings\\/[^/]+\\/ended$/.test(location.hash));");
    ASSERT_TRUE(ended) << ended.error();
    const auto id = driver->run("return decodeURIComponent(location.hash.split('/')[2]);");
    ASSERT_TRUE(id && id->is_string()) << shown(id);
    const std::string meeting_id(id->as_string());
    // The meeting app gets its volume back.
    EXPECT_TRUE(wait_until([&] { return sound.app_volume_percent() == 100; }, 30s))
        << sound.app_volume_percent().value_or(-1);
    EXPECT_EQ(service.sent(Side::them).size(), kExchanges);
    EXPECT_EQ(service.sent(Side::me).size(), kExchanges);
    ASSERT_NO_FATAL_FAILURE(expect_in_history(*driver, service));

    const auto exported = driver->run_async(fmt::format(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('export_meeting', {{request: {{id: '{}', format: 'markdown'}}}})"
        "  .then(() => done(true), (e) => done(e));",
        meeting_id));
    ASSERT_TRUE(exported && *exported == true) << shown(exported);
    const std::string markdown = exported_markdown();
    std::vector<std::string> uploaded;
    const std::string meeting_path = "/api/v1/app/meetings/" + meeting_id;
    const auto has_every_line = [&](const auto& contains) {
      for (const Side side : {Side::them, Side::me}) {
        for (const SentLine& sent : service.sent(side)) {
          if (!contains(sent.line.source) || !contains(sent.line.target)) return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(has_every_line([&](const std::string& text) { return markdown.find(text) != std::string::npos; }))
        << markdown;

    // The sync pass uploads the meeting's header and every line.
    const auto all_uploaded = [&] {
      while (auto request = machine.backend().next_request("POST", meeting_path + "/segments", 0ms)) {
        boost::system::error_code error;
        collect_strings(boost::json::parse(request->body, error), uploaded);
      }
      return has_every_line(
          [&](const std::string& text) { return std::ranges::find(uploaded, text) != uploaded.end(); });
    };
    EXPECT_TRUE(wait_until(all_uploaded, 60s)) << fmt::format("{}", fmt::join(uploaded, " | "));
    EXPECT_GE(machine.backend().request_count("PUT", meeting_path), 1u);

    // The user asks for the summary on the ended page, which shows it.
    const auto offered = driver->wait_for(
        "arguments[arguments.length - 1](document.querySelector('.notes-block .btn:not([disabled])') !== null);");
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(driver->run("document.querySelector('.notes-block .btn:not([disabled])').click();"));
    const auto summary = driver->wait_for(fmt::format(
        "const notes = document.querySelector('.notes-block .notes');"
        "arguments[arguments.length - 1](notes !== null && notes.textContent.includes({}));",
        js(kSummaryOverview)));
    EXPECT_TRUE(summary) << summary.error();
    EXPECT_GE(machine.backend().request_count("POST", meeting_path + "/summary"), 1u);
  }
  driver.reset();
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

// The alerts raised now, as [kind, stream] pairs, and the id of the first
// one offering "restartTranslation".
constexpr const char* kFailedAlerts =
    "const done = arguments[arguments.length - 1];"
    "window.__VELM_INTERNALS__.invoke('get_active_alerts', {}).then((alerts) => {"
    "  const failed = alerts.filter((a) => a.kind.kind === 'providerFailed');"
    "  done(failed.some((a) => a.kind.stream === 'them') && failed.some((a) => a.kind.stream === 'me')"
    "       && failed.every((a) => a.actions.some((action) => action.id === 'restartTranslation'))"
    "       ? true : alerts);"
    "}, (e) => done(e));";

// A machine with the program signed in and through its onboarding, the
// meeting app and the user's microphone on the sound server, and a session
// live on the loopback Qwen service.
class LiveSession {
 public:
  LiveSession() : service(kTheirLines, kMyLines), sound(machine.pulse(), machine.folder()) {
    serve_managed_stream(machine.backend(), service);
    serve_meeting_uploads(machine.backend());
  }
  // The session, up to its first exchange.
  void start() {
    ASSERT_EQ(machine.failure(), "");
    ASSERT_TRUE(driver.open(kProgram, {}));
    ASSERT_NO_FATAL_FAILURE(start_in_program());
  }
  // The same on a program the test opened in `driver` itself.
  void start_in_program() {
    std::optional<Windows> windows;
    ASSERT_NO_FATAL_FAILURE(ready_with_sound(machine, driver, sound, windows));
    ASSERT_NO_FATAL_FAILURE(start_session(driver, sound, service));
    conversation.emplace(sound, service, driver, *windows);
    ASSERT_NO_FATAL_FAILURE(conversation->exchange(0));
  }
  // Stopped, every line the service sent is kept and the app has its volume back.
  void stop() {
    const auto stopped = driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('stop_session', {}).then(() => done(true), (e) => done(e));");
    ASSERT_TRUE(stopped && *stopped == true) << shown(stopped);
    EXPECT_TRUE(wait_until([&] { return sound.app_volume_percent() == 100; }, 30s))
        << sound.app_volume_percent().value_or(-1);
    expect_in_history(driver, service);
  }

  Machine machine;
  QwenService service;
  SoundStage sound;
  WebDriver driver;
  std::optional<Conversation> conversation;
};

TEST(Meeting, TheTranslationServiceGoingAwayLosesNoLine) {
  LiveSession live;
  ASSERT_NO_FATAL_FAILURE(live.start());
  WebDriver& driver = live.driver;
  QwenService& service = live.service;
  {
    SCOPED_TRACE("the translation service goes away and is back before the retries run out");
    service.kill();
    const auto noticed = driver.wait_for(streams_are("reconnecting", "reconnecting"));
    service.restart();
    ASSERT_TRUE(noticed) << noticed.error();
    const auto resumed = driver.wait_for(streams_are("streaming", "streaming"));
    ASSERT_TRUE(resumed) << resumed.error() << "\n" << service.describe();
    ASSERT_TRUE(wait_until([&] { return service.open(Side::them) && service.open(Side::me); }, 30s));
    ASSERT_NO_FATAL_FAILURE(live.conversation->exchange(1));
  }
  {
    SCOPED_TRACE("the translation service stays away: both streams fail, and the user restarts the session");
    const Windows& windows = live.conversation->windows();
    ASSERT_NO_FATAL_FAILURE(pop_out_overlay(driver, windows));
    service.kill();
    const auto failed = driver.wait_for(streams_are("failed", "failed"));
    EXPECT_TRUE(failed) << failed.error();
    const auto alerted = driver.wait_for(kFailedAlerts);
    EXPECT_TRUE(alerted) << alerted.error();
    // The sidebar says what the live page's header says.
    const auto agreed = driver.wait_for(
        "const item = document.querySelector('.nav-live');"
        "const chip = document.querySelector('[data-testid=live-status]');"
        "arguments[arguments.length - 1](location.hash === '#/live' && item !== null && chip !== null"
        "  && item.querySelector('.dot.error') !== null && chip.querySelector('.dot.error') !== null"
        "  && chip.textContent.includes(item.title) ? true"
        "  : [location.hash, item && item.outerHTML, chip && chip.outerHTML]);");
    EXPECT_TRUE(agreed) << agreed.error();
    ASSERT_NO_FATAL_FAILURE(keep_screenshot(driver, windows.main, windows.main, "failed-stream"));
    service.restart();
    // The restart keeps the finished half as a meeting of its own and starts
    // the next one on the same app, which the user goes on seeing: the live
    // page, and the overlay they had popped out.
    const auto restarted = driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_active_alerts', {}).then((alerts) => {"
        "  const alert = alerts.find((a) => a.actions.some((action) => action.id === 'restartTranslation'));"
        "  if (!alert) return done(alerts);"
        "  return window.__VELM_INTERNALS__.invoke('run_alert_action',"
        "      {request: {alertId: alert.id, action: 'restartTranslation'}}).then(() => done(true));"
        "}).catch((e) => done(e));");
    ASSERT_TRUE(restarted && *restarted == true) << shown(restarted);
    const auto resumed = driver.wait_for(streams_are("streaming", "streaming"));
    ASSERT_TRUE(resumed) << resumed.error() << "\n" << service.describe();
    ASSERT_TRUE(wait_until([&] { return service.open(Side::them) && service.open(Side::me); }, 30s));
    const auto on_live = driver.wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_session_snapshot', {}).then((s) => done("
        "  location.hash === '#/live' && s.state.overlayVisible"
        "  && document.querySelector('.nav-live .dot.ok') !== null ? true : [location.hash, s.state.overlayVisible]),"
        "  (e) => done(e));",
        10s);
    EXPECT_TRUE(on_live) << on_live.error();
    ASSERT_TRUE(driver.switch_to(windows.overlay));
    const auto overlay = driver.wait_for("arguments[arguments.length - 1](document.visibilityState === 'visible');");
    EXPECT_TRUE(overlay) << overlay.error();
    ASSERT_TRUE(driver.switch_to(windows.main));
    ASSERT_NO_FATAL_FAILURE(live.conversation->exchange(2));
    ASSERT_NO_FATAL_FAILURE(keep_screenshot(driver, windows.main, windows.main, "restarted"));
    ASSERT_NO_FATAL_FAILURE(keep_screenshot(driver, windows.overlay, windows.main, "restarted-overlay"));
  }
  ASSERT_NO_FATAL_FAILURE(live.stop());
  EXPECT_EQ(service.sent(Side::them).size(), 3u);
  EXPECT_EQ(service.sent(Side::me).size(), 3u);
}

// The sound server dies mid-session and comes back: the program makes
// "Velmora Mic" again, and the meeting capture takes the meeting app's new
// stream (the server numbers its streams afresh) and turns it down again.
TEST(Meeting, TheSoundServerRestartingLosesNoLine) {
  LiveSession live;
  ASSERT_NO_FATAL_FAILURE(live.start());
  Machine& machine = live.machine;
  SoundStage& sound = live.sound;
  machine.pulse().kill();
  machine.pulse().start();
  // The meeting app and the user's microphone play again as their programs
  // reconnect.
  ASSERT_TRUE(wait_until([&] { return machine.pulse().lists("sources", platform::kMicSourceId); }, 60s))
      << program_log(machine.data_dir());
  sound.record_virtual_mic();
  EXPECT_TRUE(wait_until([&] { return sound.app_volume_percent().value_or(100) < 100; }, 60s))
      << sound.app_volume_percent().value_or(-1) << "\n" << program_log(machine.data_dir());
  ASSERT_NO_FATAL_FAILURE(live.conversation->exchange(1)) << program_log(machine.data_dir());
  EXPECT_TRUE(wait_until([&] { return sound.virtual_mic_heard(); }, 30s));
  ASSERT_NO_FATAL_FAILURE(live.stop());
  // Nothing is left for the next start to put back.
  EXPECT_FALSE(std::filesystem::exists(machine.data_dir() / "meeting-app-volumes.json"));
}

// The text the page shows for `key` in its own UI language.
std::string page_text(WebDriver& driver, std::string_view key) {
  const auto lang = driver.run("return document.documentElement.lang;");
  if (!lang || !lang->is_string()) return "(no page language)";
  const auto catalogue =
      boost::json::parse(read_file(fmt::format("{}/{}.json", VELM_WEB_LOCALES, std::string_view(lang->as_string()))));
  const boost::json::value* node = &catalogue;
  for (std::size_t start = 0; start <= key.size();) {
    const std::size_t end = std::min(key.find('.', start), key.size());
    node = node->as_object().if_contains(key.substr(start, end - start));
    if (node == nullptr) return fmt::format("(no text {})", key);
    start = end + 1;
  }
  std::string text(node->as_string());
  for (const auto& [name, value] : {std::pair{"{mic}", "Velmora Mic"}, std::pair{"{product}", "Velmora"}}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, std::string_view(name).size(), value);
    }
  }
  return text;
}

// A user whose sound server is not running yet sees no devices, and why; once
// it runs the program finds it and makes its virtual microphone, without a
// restart.
TEST(Meeting, WithoutASoundServerTheProgramSaysWhyAndRecoversWhenOneStarts) {
  Machine machine;
  ASSERT_EQ(machine.failure(), "");
  machine.pulse().kill();
  WebDriver driver;
  ASSERT_TRUE(driver.open(kProgram, {}));
  ASSERT_NO_FATAL_FAILURE(sign_in(machine, driver));
  ASSERT_TRUE(driver.run("location.hash = '#/onboarding?step=device';"));
  {
    SCOPED_TRACE("no sound server: no devices, the reason, and the install step");
    const auto status = driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_device_status', {}).then((s) => done("
        "  ['microphone', 'output', 'meetingAudio', 'virtualMic']"
        "    .map((k) => `${k}: ${s[k].state} ${s[k].name} ${s[k].detail}`).join(', ')), (e) => done(e));");
    EXPECT_EQ(shown(status),
              R"("microphone: error null microphone.noSoundServer, output: error null output.noSoundServer, )"
              R"(meetingAudio: error null meetingAudio.noSoundServer, virtualMic: error null virtualMic.notInstalled")");
    const auto outputs = driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_output_devices', {}).then("
        "  (d) => done('listed ' + JSON.stringify(d)), (e) => done(e.code));");
    EXPECT_EQ(shown(outputs), R"("audio.no_sound_server")");
    const auto apps = driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_meeting_apps', {}).then("
        "  (a) => done('listed ' + JSON.stringify(a)), (e) => done(e.code));");
    EXPECT_EQ(shown(apps), R"("audio.no_sound_server")");
    const auto reason = driver.wait_for(fmt::format(
        "const banner = document.querySelector('.step-content .banner.info');"
        "const button = banner && banner.querySelector('button');"
        "arguments[arguments.length - 1](button !== null && !button.disabled"
        "  && banner.querySelector('.banner-text').textContent === {});",
        js(page_text(driver, "onboarding.steps.device.noSoundServer"))));
    EXPECT_TRUE(reason) << reason.error() << "\n"
                        << shown(driver.run("return location.hash + ' ' + document.body.innerText;"));
    // "Install" says why it cannot, not that a device is broken.
    ASSERT_TRUE(driver.run("document.querySelector('.step-content .banner.info button').click();"));
    const auto refused = driver.wait_for(fmt::format(
        "const notice = document.querySelector('.notice.tone-error .notice-text');"
        "arguments[arguments.length - 1](notice !== null && notice.textContent === {});",
        js(page_text(driver, "errors.audio.no_sound_server"))));
    EXPECT_TRUE(refused) << refused.error() << "\n" << shown(driver.run("return document.body.innerText;"));
  }
  {
    SCOPED_TRACE("the sound server starts: the program finds it and makes its microphone");
    machine.pulse().start();
    EXPECT_TRUE(wait_until([&] { return machine.pulse().lists("sources", platform::kMicSourceId); }, 60s))
        << program_log(machine.data_dir());
    const auto installed = driver.wait_for(
        "arguments[arguments.length - 1](document.querySelector('.step-content .banner.success') !== null);");
    EXPECT_TRUE(installed) << installed.error();
    // Made once, however many of the program's calls found the server together.
    const auto sources = machine.pulse().pactl({"list", "short", "sources"});
    ASSERT_TRUE(sources);
    std::size_t made = 0;
    for (std::size_t at = sources->find(platform::kMicSourceId); at != std::string::npos;
         at = sources->find(platform::kMicSourceId, at + 1)) {
      ++made;
    }
    EXPECT_EQ(made, 1U) << *sources;
    const auto status = driver.wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('get_device_status', {}).then("
        "  (s) => done(s.microphone.state === 'ok' && s.output.name === 'Speakers'), () => done(false));");
    EXPECT_TRUE(status) << status.error();
  }
}

TEST(Meeting, ASessionFromThePageSendsLiveLinesToItsWindowsAndIsKeptInTheHistory) {
  LiveSession live;
  // Both windows listen from the start, as their pages do; the first
  // exchange draws the meeting app's line in each (the overlay shows only
  // the newest lines, so it is looked at there, before the user answers).
  ASSERT_NO_FATAL_FAILURE(live.start());
  WebDriver& driver = live.driver;
  const Windows& windows = live.conversation->windows();
  std::string line_id;
  {
    SCOPED_TRACE("the session sends its lines live to the main window and the overlay");
    const std::string final_line = fmt::format(
        "window.__lines.find((l) => l.stability === 'final' && l.sourceText === {})", js(kTheirLines[0].source));
    const auto live_line = driver.wait_for(fmt::format(
        "arguments[arguments.length - 1](location.hash === '#/live' && {} !== undefined);", final_line));
    ASSERT_TRUE(live_line) << live_line.error();
    const auto line = driver.run(fmt::format("return {}.id;", final_line));
    ASSERT_TRUE(line && line->is_string()) << shown(line);
    line_id = line->as_string();
    ASSERT_TRUE(driver.switch_to(windows.overlay));
    const auto on_overlay = driver.wait_for(fmt::format(
        "arguments[arguments.length - 1](window.__lines.some((l) => l.id === '{}' && l.stability === 'final'));",
        line_id));
    EXPECT_TRUE(on_overlay) << on_overlay.error();
    ASSERT_TRUE(driver.switch_to(windows.main));
  }
  {
    SCOPED_TRACE("stopped, the meeting is in the history with its lines read back");
    ASSERT_NO_FATAL_FAILURE(live.stop());
    const auto listed = driver.wait_for(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_meetings', {request: {limit: 20, offset: 0, search: null}}).then("
        "  (p) => done(p.total === 1 && p.items.length === 1), () => done(false));");
    ASSERT_TRUE(listed) << listed.error();
    const auto id = driver.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_meetings', {request: {limit: 20, offset: 0, search: null}}).then("
        "  (p) => done(p.items[0].id), (e) => done(e));");
    ASSERT_TRUE(id && id->is_string()) << shown(id);
    const auto lines = driver.run_async(fmt::format(
        "const done = arguments[arguments.length - 1];"
        "window.__VELM_INTERNALS__.invoke('list_meeting_segments', {{request: {{meetingId: '{}', offset: 0,"
        "  limit: 500, search: null, speaker: null}}}}).then("
        "  (p) => done(p.items.filter((s) => s.id === '{}').map((s) => s.sourceText)), (e) => done(e));",
        id->as_string(), line_id));
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(*lines, boost::json::array{boost::json::string(kTheirLines[0].source)}) << shown(lines);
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
  LiveSession session;
  ASSERT_EQ(session.machine.failure(), "");
  RecordedProgram recorded(session.machine.folder());
  const pid_t pid = recorded.open(session.driver);
  ASSERT_GT(pid, 0);
  // A meeting with no closed line is dropped, not kept: the first exchange closes one.
  ASSERT_NO_FATAL_FAILURE(session.start_in_program());
  kill(pid, SIGTERM);
  EXPECT_EQ(recorded.wait_status(), 0) << "the program did not quit cleanly on SIGTERM\n"
                                       << program_log(session.machine.data_dir());
  // The meeting app gets its volume back.
  EXPECT_TRUE(wait_until([&] { return session.sound.app_volume_percent() == 100; }, 30s))
      << session.sound.app_volume_percent().value_or(-1);
  // Read before any next start, which would end a meeting left live itself.
  auto store = store::Store::open(session.machine.data_dir() / "velm.db");
  ASSERT_TRUE(store.has_value());
  const auto live = store::live_meetings(**store, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->empty()) << "a meeting was left live";
  const auto listed = store::list_meetings(**store, store::MeetingListQuery{});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->total, 1u);
}

// A small disk for the program's data, which the test fills and empties
// from outside the program: a tmpfs in a mount namespace of this test's
// own, which the programs it starts share and the machine never sees.
class SmallDisk {
 public:
  // Must come before this process has a second thread.
  static bool enter_own_mounts() {
    return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }

  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    mounted_ = mount("velm-small-disk", folder_.c_str(), "tmpfs", 0, "size=48m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes a file until the disk refuses more.
  bool fill() {
    std::FILE* file = std::fopen((folder_ / "filler").c_str(), "wb");
    if (file == nullptr) return false;
    const std::string chunk(1 << 16, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size() && std::fflush(file) == 0) {
    }
    const bool full = errno == ENOSPC;
    std::fclose(file);
    return full;
  }
  void empty() { std::filesystem::remove(folder_ / "filler"); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// The disk fills up mid-meeting and stays full through the quit: the lines
// the database refused are kept beside it, and the next start with space
// ends the meeting with every line and its real length.
// Disabled until its WebDriver session survives the full disk: on a quiet
// two-core run the page's automation session was lost once the disk filled
// ("invalid session id"), most likely with the web process that shares it.
TEST(Meeting, DISABLED_AFullDiskThroughQuitLosesNoLineOnceTheNextStartHasSpace) {
  if (!SmallDisk::enter_own_mounts()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  LiveSession session;
  ASSERT_EQ(session.machine.failure(), "");
  const std::filesystem::path data = session.machine.data_dir();
  SmallDisk disk(data);
  ASSERT_TRUE(disk.mounted());
  RecordedProgram recorded(session.machine.folder());
  const pid_t pid = recorded.open(session.driver);
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(session.start_in_program());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(disk.fill());
  ASSERT_NO_FATAL_FAILURE(session.conversation->exchange(1));
  ASSERT_NO_FATAL_FAILURE(session.conversation->exchange(2));
  kill(pid, SIGTERM);
  EXPECT_EQ(recorded.wait_status(), 0) << program_log(data);
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  disk.empty();
  const pid_t next = start_program({});
  ASSERT_GT(next, 0);
  const auto ended = [&] {
    auto store = store::Store::open(data / "velm.db");
    if (!store) return false;
    const auto listed = store::list_meetings(**store, store::MeetingListQuery{1, 0, std::nullopt});
    return listed && listed->total == 1;
  };
  const bool was_ended = wait_until(ended, 60s);
  kill(next, SIGTERM);
  EXPECT_EQ(wait_exit(next, 60s), 0);
  ASSERT_TRUE(was_ended) << program_log(data);

  auto store = store::Store::open(data / "velm.db");
  ASSERT_TRUE(store.has_value());
  const auto listed = store::list_meetings(**store, store::MeetingListQuery{1, 0, std::nullopt});
  ASSERT_TRUE(listed && listed->items.size() == 1u);
  EXPECT_GE(listed->items[0].duration_ms, static_cast<std::uint64_t>(lasted.count()) - 5'000);
  const auto lines = store::load_segments(**store, listed->items[0].id);
  ASSERT_TRUE(lines.has_value());
  for (const Side side : {Side::them, Side::me}) {
    for (const SentLine& sent : session.service.sent(side)) {
      EXPECT_TRUE(std::ranges::any_of(*lines, [&](const store::Segment& s) {
        return s.stability == Stability::final && s.source_text == sent.line.source &&
               s.stream == (side == Side::them ? StreamSide::them : StreamSide::me);
      })) << "missing: " << sent.line.source << "\n" << program_log(data);
    }
  }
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
