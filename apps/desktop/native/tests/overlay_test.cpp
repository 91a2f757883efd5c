/*
 * Checks the window logic against a FakeShell that records window calls as text, so that the tests
 * can compare exact calls and their order. Commands go through OverlayControl directly, or through
 * WindowEventSink, which hands work to the shell's loop. Tests that need a live loop run it on a
 * second thread, wait until it is running, and join it after asking it to exit. Time in the main
 * window watch comes from a virtual clock that the test moves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "velm/desktop/fake_shell.h"
#include "velm/desktop/ui_sink.h"
#include "velm/desktop/windows.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-platform/opener.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::desktop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test a shell with all the configured windows already created. The member order
// matters: overlay_ is built from shell_ and opener_, so both must be declared before it.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const WindowConfig& config : window_configs()) ASSERT_TRUE(shell_.create_window(config));
  }
  // The window calls made by `command`, without the record of creation.
  std::vector<std::string> run(const engine::UiCommand& command) {
    // Creating the windows is recorded too, so the count taken here marks where the calls of this
    // command begin.
    const std::size_t before = shell_.calls().size();
    overlay_.run(command);
    // One copy is taken so that both iterators below belong to the same vector.
    const auto all = shell_.calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // A 1280 x 680 work area with the overlay on it.
  void on_one_monitor() {
    shell_.set_monitors({Monitor{"A", 0, 0, 1280, 680, 1.0}}, 0);
    shell_.edit_window("overlay", [](FakeWindow& w) { w.monitor = 0; });
  }

  FakeShell shell_;
  std::shared_ptr<platform::RecordingOpener> opener_ = std::make_shared<platform::RecordingOpener>();
  OverlayControl overlay_{shell_, opener_};
};

Monitor monitor(std::optional<std::string> name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                double scale = 1.0) {
  return Monitor{std::move(name), x, y, w, h, scale};
}

TEST_F(OverlayTest, FirstShowPlacesTheOverlayAboveTheBottomOfTheWorkArea) {
  struct Case {
    const char* what;
    Monitor work_area;
    std::optional<std::uint32_t> inner_height;  // none: the size query fails
    std::vector<std::string> calls;
  };
  // The overlay is centred, with 96 px below it. On 1280 x 680 that gives x = (1280 - 820) / 2 =
  // 230 and y = 680 - 220 - 96 = 364. At 700 wide the width shrinks to 700 - 2 * 24 = 652. The
  // scaled monitor is divided by 2 first: its origin 200 becomes 100, its area 1280 x 680 and the
  // height 440 becomes 220, so x = 100 + 230 = 330.
  const Case cases[] = {
      {"wide screen", monitor("A", 0, 0, 1280, 680), 220,
       {"inner size overlay", "size 820x220 overlay", "move 230,364 overlay", "show overlay"}},
      {"narrow screen keeps 24 px each side", monitor("A", 0, 0, 700, 680), 220,
       {"inner size overlay", "size 652x220 overlay", "move 24,364 overlay", "show overlay"}},
      {"unknown height", monitor("A", 0, 0, 1280, 680), std::nullopt,
       {"inner size overlay", "size 820x220 overlay", "move 230,364 overlay", "show overlay"}},
      {"scaled monitor", monitor("A", 200, 0, 2560, 1360, 2.0), 440,
       {"inner size overlay", "size 820x220 overlay", "move 330,364 overlay", "show overlay"}},
  };
  for (const Case& c : cases) {
    // Each case needs a new shell and control, because a control places its overlay on the first
    // show only.
    FakeShell shell;
    for (const WindowConfig& config : window_configs()) ASSERT_TRUE(shell.create_window(config));
    shell.set_monitors({c.work_area}, 0);
    shell.edit_window("overlay", [&](FakeWindow& w) {
      w.monitor = 0;
      // The width of 1640 shows up in none of the expected sizes: only the height is taken from
      // the window, and 220 stands in when the query fails.
      w.inner = c.inner_height ? std::optional<PhysicalSize>({1640, *c.inner_height}) : std::nullopt;
    });
    OverlayControl control(shell, opener_);
    const std::size_t before = shell.calls().size();
    control.run(engine::ui::SetOverlayVisible{true});
    const auto all = shell.calls();
    std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The monitor query is left out of the comparison, so the table holds only the calls that
    // depend on the size and place.
    calls.erase(std::remove(calls.begin(), calls.end(), "current monitor overlay"), calls.end());
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

TEST_F(OverlayTest, OnlyTheFirstShowPlacesAndAHideBeforeItDoesNotCount) {
  on_one_monitor();
  // A hide must not use up the one placement: the next show still makes all five calls, and only
  // the show after that is a bare one.
  EXPECT_THAT(run(engine::ui::SetOverlayVisible{false}), ElementsAre("hide overlay"));
  EXPECT_EQ(run(engine::ui::SetOverlayVisible{true}).size(), 5u);  // monitor, height, size, move, show
  EXPECT_THAT(run(engine::ui::SetOverlayVisible{true}), ElementsAre("show overlay"));
}

TEST_F(OverlayTest, WithoutAnyMonitorTheOverlayIsShownWherever) {
  // No monitor is set in this test. The control asks for the current one, then for the primary
  // one, and with neither it skips the size and the move but still shows the window.
  EXPECT_THAT(run(engine::ui::SetOverlayVisible{true}),
              ElementsAre("current monitor overlay", "primary monitor", "show overlay"));
}

TEST_F(OverlayTest, FailedStepsAreLoggedAndTheNextStepsStillRun) {
  on_one_monitor();
  // The refused call is still recorded. The move after it uses the intended 820 x 220, not a size
  // read back from the window.
  shell_.fail("size 820x220 overlay", "refused");
  EXPECT_THAT(run(engine::ui::SetOverlayVisible{true}),
              ElementsAre("current monitor overlay", "inner size overlay", "size 820x220 overlay",
                          "move 230,364 overlay", "show overlay"));
}

TEST_F(OverlayTest, MovingGoesToTheNextMonitorAndWrapsAround) {
  struct Case {
    std::size_t on;
    std::string move;
  };
  // Overlay 820 x 240; B is 2560 x 1400 at (1920, 0).
  const Case cases[] = {{0, "move 2790,1064 overlay"}, {1, "move 550,744 overlay"}};
  for (const Case& c : cases) {
    FakeShell shell;
    for (const WindowConfig& config : window_configs()) ASSERT_TRUE(shell.create_window(config));
    shell.set_monitors({monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 2560, 1400)}, 0);
    shell.edit_window("overlay", [&](FakeWindow& w) {
      w.monitor = c.on;
      // A move works from the outer size, while the first placement asks for the inner one.
      w.outer = PhysicalSize{820, 240};
      w.visible = false;
    });
    OverlayControl control(shell, opener_);
    control.run(engine::ui::MoveOverlay{});
    const auto calls = shell.calls();
    // Only the last call is compared, so the queries made before the move are free to change.
    EXPECT_EQ(calls.back(), c.move);
    EXPECT_FALSE(shell.window("overlay")->visible) << "a hidden overlay stays hidden";
  }
}

TEST_F(OverlayTest, MovingWithOneMonitorRecentresOnIt) {
  // The monitor has no name, so finding the next one must also work without it. With one monitor
  // the next is the same one, and the result equals the first placement.
  shell_.set_monitors({monitor(std::nullopt, 0, 0, 1280, 680)}, 0);
  shell_.edit_window("overlay", [](FakeWindow& w) {
    w.monitor = 0;
    w.outer = PhysicalSize{820, 220};
  });
  EXPECT_EQ(run(engine::ui::MoveOverlay{}).back(), "move 230,364 overlay");
}

TEST_F(OverlayTest, NavigateReachesTheHiddenMainWindowAndOpenerFailuresAreOnlyLogged) {
  ASSERT_TRUE(shell_.hide("main"));
  // The event is the only call: navigating neither shows nor focuses the window. The payload is
  // the route as a JSON string, quotes included.
  EXPECT_THAT(run(engine::ui::Navigate{"/meetings/m1/ended"}), ElementsAre("emit app:navigate"));
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_EQ(shell_.events().back().payload_json, "\"/meetings/m1/ended\"");

  EXPECT_THAT(run(engine::ui::OpenExternal{"https://example.com/help"}), IsEmpty());
  EXPECT_THAT(opener_->opened(), ElementsAre("https://example.com/help"));
  opener_->fail_with("no handler");
  EXPECT_THAT(run(engine::ui::OpenExternal{"unknown-scheme:x"}), IsEmpty());
  // The failed attempt is not added to the opener's list, and the command still returns normally.
  EXPECT_EQ(opener_->opened().size(), 1u);
}

TEST(FocusMainWindow, ShowsUnminimizesFocusesAndNavigatesOnlyWithARoute) {
  FakeShell shell;
  // The first configuration is the main window and the second, used further down, is the overlay.
  ASSERT_TRUE(shell.create_window(window_configs()[0]));
  shell.edit_window("main", [](FakeWindow& w) { w.minimized = true; });
  focus_main_window(shell, std::nullopt);
  EXPECT_THAT(shell.calls(), ElementsAre("create main", "show main", "unminimize main", "focus main"));
  EXPECT_THAT(shell.events(), IsEmpty());

  // A failed show must not stop the later steps: the route is still sent.
  shell.fail("show main", "gone");
  focus_main_window(shell, "/onboarding");
  EXPECT_THAT(shell.events(), ElementsAre(SentEvent{std::nullopt, "app:navigate", "\"/onboarding\""}));
  EXPECT_TRUE(shell.window("main")->focused);

  // Without a main window no event goes out, even though a route is given.
  FakeShell empty;
  focus_main_window(empty, "/onboarding");
  EXPECT_THAT(empty.events(), IsEmpty());
}

TEST(MainWindowWatch, AsksTheLoopEveryHalfSecondUntilTheLoopIsGone) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt({.threads = 1, .blocking_threads = 1, .clock = clock});
  FakeShell shell;
  ASSERT_TRUE(shell.create_window(window_configs()[0]));
  std::thread loop([&] { EXPECT_EQ(shell.run([] {}), 0); });
  // The watch ends once the loop refuses a question, so it may start only when the loop is
  // running.
  shell.wait_running();
  auto app = std::make_shared<commands::testing::FakeApp>(rt);
  spawn_main_window_watch(shell, app);

  const auto asked = [&] { return std::ranges::count(shell.calls(), std::string("is visible main")); };
  // 499 ms is just short of the period and one more millisecond completes it, which pins the first
  // question to 500 ms rather than to the start.
  clock->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(asked(), 0);
  clock->advance(std::chrono::milliseconds(1));
  // The question is answered on the loop's own thread, so the test waits for it before asking the
  // loop to exit.
  shell.wait_for_call("is visible main");
  shell.request_exit(0);
  loop.join();
  // The loop refuses the next question: the watch ends instead of asking again.
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(asked(), 1);
}

TEST(MainWindowShown, VisibleAndNotMinimized) {
  struct Case {
    bool exists, visible, minimized;
    const char* fail;
    bool shown;
  };
  // The last two rows differ in which query fails. A failed visibility query counts as not shown,
  // but a failed minimized query counts as not minimized, so a visible window is still reported as
  // shown.
  const Case cases[] = {
      {false, false, false, nullptr, false},           {true, true, false, nullptr, true},
      {true, true, true, nullptr, false},              {true, false, false, nullptr, false},
      {true, false, true, nullptr, false},             {true, true, false, "is visible main", false},
      {true, true, true, "is minimized main", true},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    if (c.exists) {
      ASSERT_TRUE(shell.create_window(window_configs()[0]));
    }
    shell.edit_window("main", [&](FakeWindow& w) {
      w.visible = c.visible;
      w.minimized = c.minimized;
    });
    if (c.fail) shell.fail(c.fail, "query failed");
    EXPECT_EQ(main_window_shown(shell), c.shown) << c.exists << c.visible << c.minimized << (c.fail ? c.fail : "");
  }
}

TEST(WindowEventSink, PayloadsGoToEveryWindowAndNonFiniteLevelsAreNull) {
  FakeShell shell;
  auto overlay = std::make_shared<OverlayControl>(shell, std::make_shared<platform::RecordingOpener>());
  WindowEventSink sink(shell, overlay);
  engine::Levels levels;
  // JSON has no NaN or infinity, so such a level becomes null while its speaking flag is kept. The
  // finite -100 stays a number.
  levels.them = {std::nanf(""), true};
  levels.me = {-20.5f, false};
  levels.them_translated = {-INFINITY, false};
  levels.me_translated = {-100.0f, false};
  // Run on the loop: the UI thread emits at once.
  EXPECT_EQ(shell.run([&] {
    sink.emit(levels);
    sink.emit(engine::AlertCleared{"a-1"});
    shell.request_exit(0);
  }),
            0);
  EXPECT_THAT(shell.events(),
              ElementsAre(SentEvent{std::nullopt, "session:levels",
                                    R"({"them":{"rmsDb":null,"speaking":true},"me":{"rmsDb":-20.5,"speaking":false},)"
                                    R"("themTranslated":{"rmsDb":null,"speaking":false},)"
                                    R"("meTranslated":{"rmsDb":-100.0,"speaking":false}})"},
                          SentEvent{std::nullopt, "app:alert-cleared", R"("a-1")"}));
}

TEST(WindowEventSink, WorkFromOtherThreadsRunsOnTheLoopAndIsDroppedOnceItEnded) {
  FakeShell shell;
  ASSERT_TRUE(shell.create_window(window_configs()[1]));
  auto overlay = std::make_shared<OverlayControl>(shell, std::make_shared<platform::RecordingOpener>());
  WindowEventSink sink(shell, overlay);
  std::thread loop([&] { EXPECT_EQ(shell.run([] {}), 0); });
  shell.wait_running();
  const engine::UiCommand hide = engine::ui::SetOverlayVisible{false};
  sink.emit(hide);
  sink.emit(engine::AlertCleared{"a-2"});
  // The hide was sent first and the loop keeps the order, so once this event is seen the overlay
  // has already been hidden.
  shell.wait_for_event("app:alert-cleared");
  EXPECT_FALSE(shell.window("overlay")->visible);
  shell.request_exit(0);
  loop.join();
  const engine::UiCommand show = engine::ui::SetOverlayVisible{true};
  // With the loop gone the work is dropped, not run on the calling thread: the event count stays
  // at one and no window call is made off the loop's thread.
  sink.emit(show);
  sink.emit(engine::AlertCleared{"late"});
  EXPECT_EQ(shell.events().size(), 1u);
  EXPECT_TRUE(shell.off_thread_calls().empty());
}

}  // namespace
}  // namespace velm::desktop::testing
