/*
 * Runs the whole program against the fake shell and checks what a user would notice: start-up,
 * page calls, closing windows, quitting, a second start and recovery after an earlier run. Most
 * tests start the loop through DesktopFixture, act from the test's thread and wait for recorded
 * events or calls instead of sleeping. Window actions that belong to the loop are posted to it and
 * report back through a promise. Checks of the database file come after the program has been
 * destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <future>

#include "desktop_fixture.h"
#include "velm/desktop/shell_app.h"
#include "velm/desktop/signals.h"
#include "velm/velm-account/account.h"
#include "velm/velm-commands/tray.h"
#include "velm/velm-commands/updater.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/store.h"

namespace velm::desktop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes one complete run from an empty data folder to a clean exit, looking at the windows, the
// managed objects and the database file on the way.
TEST_F(DesktopFixture, StartUpCreatesTheWindowsInOrderAndOpensOnboarding) {
  start();
  EXPECT_THAT(shell_.created(), ElementsAre("main", "overlay", "tray"));
  // A first start has no stored settings: onboarding is not done.
  EXPECT_THAT(shell_.events(), ::testing::Contains(SentEvent{std::nullopt, "app:navigate", "\"/onboarding\""}));
  EXPECT_TRUE(shell_.window("main")->visible);
  EXPECT_TRUE(shell_.window("main")->focused);

  commands::ManagedState& managed = desktop_->app()->managed();
  EXPECT_NE(managed.get<engine::Engine>(), nullptr);
  EXPECT_NE(managed.get<account::Account>(), nullptr);
  EXPECT_NE(managed.get<engine::AccountIdSource>(), nullptr);
  EXPECT_NE(managed.get<commands::TrayMenuState>(), nullptr);
  EXPECT_FALSE(managed.get<commands::UpdaterState>()->snapshot().enabled);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "data" / "velm.db"));

  shell_.request_exit(0);
  EXPECT_EQ(finish(), 0);
  // Read after finish() has joined the loop, so the record covers the shutdown as well as the
  // start.
  EXPECT_TRUE(shell_.off_thread_calls().empty());
}

TEST_F(DesktopFixture, OnboardingDoneStartsWithoutNavigation) {
  start();
  std::string settings = ok("get_settings");
  const std::string key = R"("onboardingDone":false)";
  // If the text were not found, replace would throw std::out_of_range and fail the test, so a
  // renamed setting can't slip through unchanged.
  settings.replace(settings.find(key), key.size(), R"("onboardingDone":true)");
  ok("update_settings", R"({"settings":)" + settings + "}");
  shell_.request_exit(0);
  ASSERT_EQ(finish(), 0);
  // The first program must be gone before a second one opens the same data folder.
  desktop_.reset();

  FakeShell second;
  // options() names the same folder again, so this start reads the settings stored by the first.
  Desktop again(second, options());
  std::thread loop([&] { EXPECT_EQ(again.run(), 0); });
  second.wait_running();
  // By the time wait_running returns the set-up has run, so a navigation to onboarding would
  // already be among the events.
  for (const SentEvent& event : second.events()) EXPECT_NE(event.event, "app:navigate");
  second.request_exit(0);
  // Joined by hand, since TearDown looks after the fixture's own thread only; `again` and `second`
  // must outlive the loop.
  loop.join();
}

// The shell's own dialogs (the windows' pages lost) speak the user's UI
// language, as set when the dialog comes.
TEST_F(DesktopFixture, TheShellAsksTheUsersLanguageForItsDialogs) {
  start();
  EXPECT_EQ(shell_.ui_language(), "zh-CN");
  std::string settings = ok("get_settings");
  const std::string key = R"("uiLanguage":"zh-CN")";
  ASSERT_NE(settings.find(key), std::string::npos) << settings;
  settings.replace(settings.find(key), key.size(), R"("uiLanguage":"en")");
  ok("update_settings", R"({"settings":)" + settings + "}");
  // The same running program answers differently now, so the language has to be looked up at the
  // time of asking and not kept from the start.
  EXPECT_EQ(shell_.ui_language(), "en");
  shell_.request_exit(0);
  EXPECT_EQ(finish(), 0);
}

TEST_F(DesktopFixture, PageCallsRoundTripThroughTheDispatcher) {
  start();
  EXPECT_THAT(ok("get_settings"), StartsWith(R"({"languages":)"));

  struct Case {
    std::string url;
    std::string command;
    std::string rejection;
  };
  const Case refused[] = {
      {"velm://localhost/index.html", "no_such_command", R"("Command no_such_command not found")"},
      {"velm://localhost/index.html", "shell:nowhere.open", R"("shell:nowhere.open not allowed")"},
      {"https://example.com/", "quit_app", R"("calls are accepted only from the program's own pages")"},
      {"velm://localhost.example.com/", "quit_app", R"("calls are accepted only from the program's own pages")"},
      {"http://localhost:1420/", "get_settings", R"("calls are accepted only from the program's own pages")"},
  };
  for (const Case& c : refused) {
    const PageReply reply = shell_.invoke("main", c.command, "{}", c.url).get();
    EXPECT_FALSE(reply.ok) << c.url << " " << c.command;
    EXPECT_EQ(reply.json, c.rejection);
  }
  // The refused quit_app did nothing: the program still answers.
  EXPECT_THAT(ok("get_settings"), StartsWith("{"));
}

TEST_F(DesktopFixture, QuitAppExitsWithZero) {
  start();
  // ok() needs a successful reply, so the command has to answer its page before the loop ends.
  ok("quit_app");
  EXPECT_EQ(finish(), 0);
}

// Each case spoils one thing before the start. The program must then return from run() by itself,
// which is why this test needs neither the fixture nor a second thread.
TEST(StartFailures, EachStopsTheStartWithItsMessageAndExitCodeOne) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& data, FakeShell& shell, DesktopOptions& options)> arrange;
    std::string message;
    // The windows that exist when the start fails. Creation goes main, overlay, tray, so a failing
    // overlay leaves main alone, while the earlier failures leave none.
    std::vector<std::string> windows;
  };
  const Case cases[] = {
      {"not a database",
       [](const std::filesystem::path& data, FakeShell&, DesktopOptions&) {
         std::filesystem::create_directories(data);
         // A block of x characters lacks the SQLite file header, so opening the database fails.
         // Only the start of the message is compared, since the rest is SQLite's wording.
         std::ofstream(data / "velm.db") << std::string(4096, 'x');
       },
       "Failed to setup app: sqlite: ", {}},
      {"no log folder",
       [](const std::filesystem::path& data, FakeShell&, DesktopOptions& options) {
         std::filesystem::create_directories(data.parent_path());
         // With a regular file at the data path, no folder can be created beneath it. This is the
         // one case that sets a log filter.
         std::ofstream(data) << "a file where the data folder goes";
         options.log_filter = LogFilter::from_environment(nullptr);
       },
       "Failed to setup app: cannot create the log folder ", {}},
      {"a window cannot be made",
       [](const std::filesystem::path&, FakeShell& shell, DesktopOptions&) { shell.fail("create overlay", "no display"); },
       "Failed to setup app: no display\n", {"main"}},
  };
  for (const Case& c : cases) {
    TestParts parts;
    FakeShell shell;
    DesktopOptions options = parts.options();
    // Must come before the options are moved into the Desktop; the shell is prepared here too, so
    // that its failure is in place when the windows are made.
    c.arrange(options.data_dir, shell, options);
    ::testing::internal::CaptureStderr();
    Desktop desktop(shell, std::move(options));
    EXPECT_EQ(desktop.run(), 1) << c.what;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith(c.message)) << c.what;
    EXPECT_EQ(shell.created(), c.windows) << c.what;
  }
}

// With a tray host, the tray icon brings the main window back.
TEST_F(DesktopFixture, ClosingMainHidesItAndOtherWindowsClose) {
  start();
  std::promise<std::pair<bool, bool>> closed;
  // The close runs on the loop's thread, and the braces fix the order: main first, then overlay.
  // Waiting for the future keeps the captured locals alive until the task is done.
  shell_.post([&] { closed.set_value({shell_.user_close("main"), shell_.user_close("overlay")}); });
  const auto [main_kept, overlay_kept] = closed.get_future().get();
  // user_close returns true when the window is kept. Main stays and is merely hidden, while the
  // overlay really goes away.
  EXPECT_TRUE(main_kept);
  EXPECT_FALSE(overlay_kept);
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_FALSE(shell_.window("overlay").has_value());
}

TEST_F(DesktopFixture, WithoutATrayHostClosingMainQuitsAfterTheSessionStops) {
  // Set before start(), so that the program finds no tray icon from the beginning.
  parts_.tray.icon_present = false;
  start();
  EXPECT_THAT(ok("start_session", start_session_args()), StartsWith(R"({"state":{"status":"live")"));
  // The check at the end expects one stored meeting, so a final line has to exist before the
  // window closes.
  shell_.wait_for_event("session:segment", R"("stability":"final")");
  std::promise<bool> closed;
  shell_.post([&] { closed.set_value(shell_.user_close("main")); });
  EXPECT_TRUE(closed.get_future().get());
  // The window disappears at once, although the program may still be stopping the session.
  EXPECT_FALSE(shell_.window("main")->visible);
  // The quit waits for the session at most 5 s; the limit only fails a hung test.
  ASSERT_TRUE(shell_.wait_exited(std::chrono::seconds(60))) << "the program still runs with no window and no tray";
  EXPECT_EQ(finish(), 0);
  // Destroys the program before the database file is opened a second time for the check.
  desktop_.reset();
  expect_one_ended_meeting(folder_ / "data");
}

// Closing is quitting without a tray; while a meeting's lines wait for the
// store, the user is asked first, as the tray's quit asks.
TEST_F(DesktopFixture, WithoutATrayHostClosingMainAsksFirstWhileAMeetingIsHeld) {
  parts_.tray.icon_present = false;
  start();
  auto store = desktop_->app()->managed().get<engine::Engine>()->store();
  ASSERT_TRUE(store->lock()->exec("ALTER TABLE segments RENAME TO segments_away"));  // every line write now fails
  EXPECT_THAT(ok("start_session", start_session_args()), StartsWith(R"({"state":{"status":"live")"));
  // Closing sooner would race with the failed write: the program has to know that lines are held
  // before it can ask about them.
  shell_.wait_for_event("app:alert", "meetingHeld");
  std::promise<std::pair<bool, bool>> closed;
  // The visibility is read in the same task as the close, so no other work of the loop can come
  // between the two.
  shell_.post([&] { closed.set_value({shell_.user_close("main"), shell_.window("main")->visible}); });
  const auto [kept, visible] = closed.get_future().get();
  EXPECT_TRUE(kept);
  ASSERT_TRUE(visible) << "the main window went away: the program quits without asking";
  shell_.wait_for_event("app:navigate", "/quit");
  // The question is open and the program keeps running; TearDown ends it.
  EXPECT_FALSE(shell_.exited());
}

TEST_F(DesktopFixture, SecondStartHandsItsLinkOverAndTheMainWindowComesBack) {
  start();
  // Hides the main window first, since after the start it is visible and focused already and the
  // checks below would prove nothing.
  std::promise<void> hidden;
  shell_.post([&] {
    (void)shell_.hide("main");
    hidden.set_value();
  });
  hidden.get_future().wait();
  // Start-up has focused the main window before. Counting the calls so far makes the wait below
  // accept only a later focus.
  const std::size_t before = shell_.calls().size();
  const std::filesystem::path socket = folder_ / "instance.sock";
  // The first claim on the socket becomes the server, and its handler passes the hand-over to the
  // running program. The result must stay alive, as it owns that server.
  auto first = claim_instance(socket, {{"velm_desktop"}, "/"},
                              [&](HandOver h) { desktop_->on_second_instance(std::move(h)); });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*first));

  // The same socket is taken now, so this claim delivers its arguments and folder and ends as
  // HandedOver. Its own handler must not run.
  auto second = claim_instance(socket, {{"velm_desktop", "velmora://auth/callback?state=s&code=c"}, "/tmp"},
                               [](HandOver) { ADD_FAILURE() << "the second start must not listen"; });
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  shell_.wait_for_call("focus main", before);
  EXPECT_TRUE(shell_.window("main")->visible);
  EXPECT_TRUE(shell_.window("main")->focused);
}

TEST_F(DesktopFixture, SigtermDuringASessionEndsTheMeetingAndExitsWithZero) {
  start();
  // Has to exist before the signal is sent: by default SIGTERM would end the whole test process.
  const ExitSignals signals([this](int) { shell_.request_exit(0); });
  EXPECT_THAT(ok("start_session", start_session_args()), StartsWith(R"({"state":{"status":"live")"));
  // A meeting without a closed line is dropped, not recorded.
  shell_.wait_for_event("session:segment", R"("stability":"final")");
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(finish(), 0);

  desktop_.reset();
  expect_one_ended_meeting(folder_ / "data");
  // The windows were told where the ended meeting is.
  EXPECT_TRUE(std::ranges::any_of(shell_.events(), [](const SentEvent& e) {
    // The payload is a JSON string, so the path is followed by its closing quote, which the
    // comparison includes.
    return e.event == "app:navigate" && e.payload_json.ends_with("/ended\"");
  }));
}

TEST_F(DesktopFixture, AMeetingLeftLiveByAnEarlierRunIsEndedAtStart) {
  {
    // The block closes this store before the program opens the same file.
    auto store = store::Store::open(folder_ / "data" / "velm.db");
    ASSERT_TRUE(store.has_value());
    store::Segment line;
    line.id = "them-1";
    line.stability = Stability::final;
    line.start_ms = 1000;
    line.end_ms = 5000;
    // Inserted as live and never ended, the state that a run leaves behind when it is cut off.
    ASSERT_TRUE(store::insert_live_meeting(**store, {"m-1", "Zoom 会议", "Zoom", 1'000'000, {}, std::nullopt}));
    ASSERT_TRUE(store::upsert_segment(**store, "m-1", line));
  }
  start();
  auto store = desktop_->app()->managed().get<engine::Engine>()->store();
  EXPECT_TRUE(store::live_meetings(*store, std::numeric_limits<std::int64_t>::max())->empty());
  const auto listed = store::list_meetings(*store, store::MeetingListQuery{});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->total, 1u);
  // The end is taken from the stored line, which stops at 5000 ms, and not from the time of this
  // start, which would give a far longer meeting.
  EXPECT_EQ(listed->items[0].duration_ms, 5000u);
}

TEST(DeepLink, OnlyUrlsOfOurScheme) {
  struct Case {
    std::string_view text;
    bool link;
  };
  // The scheme is matched without regard to case and needs its colon: "velmora:x" is a link, the
  // bare word is not. Options and web addresses must not pass as links either.
  const Case cases[] = {{"velmora://auth/callback?state=a&code=b", true},
                        {"VELMORA://auth/callback", true},
                        {"velmora:x", true},
                        {"https://velmora.example/", false},
                        {"velmora", false},
                        {"", false},
                        {"--setup-virtual-cable", false}};
  for (const Case& c : cases) EXPECT_EQ(is_deep_link(c.text), c.link) << c.text;
}

}  // namespace
}  // namespace velm::desktop::testing
