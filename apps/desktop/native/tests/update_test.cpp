// The program's updater on the scripted self-update layer: the periodic
// check runs, a held download is installed by the command (then restarted)
// or at quit, and a restart still ends a running meeting first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "velm/desktop/shell_app.h"
#include "velm/desktop/updater/fake_updater.h"
#include "velm/desktop/updater/linux_updater.h"
#include "velm/velm-commands/updater.h"
#include "velm/velm-runtime/clock.h"

namespace velm::desktop::testing {
namespace {

using updater::FakeSelfUpdate;

// How the held download leaves: through the command, or at quit (where a
// failed install does not hold the quit up).
struct WayOut {
  const char* name;
  const char* command;
  bool install_fails;
  int exit_code;
  int restarts;
};

class DesktopUpdates : public DesktopFixture, public ::testing::WithParamInterface<WayOut> {
 protected:
  // The program on virtual time; the layer offers 0.2.0 and delivers it.
  void start_offering_an_update() {
    DesktopOptions o = options();
    o.clock = clock_;
    o.update_endpoint = "https://updates.example/check?channel=beta";
    o.make_update_layer = [this](std::function<void()> restart) {
      layer_ = std::make_shared<FakeSelfUpdate>(std::move(restart));
      layer_->answer_check(commands::UpdateOffer{{"0.2.0", "notes", std::nullopt, false}, "https://p", "sig"});
      layer_->answer_download(std::string("package"));
      if (GetParam().install_fails) layer_->fail_install({true, "disk full"});
      return layer_;
    };
    start(std::move(o));
  }

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeSelfUpdate> layer_;  // made on the loop's thread during the set-up
};

TEST_P(DesktopUpdates, TheLoopChecksAfterTwentySecondsAndTheHeldUpdateIsInstalledOnItsWayOut) {
  start_offering_an_update();
  EXPECT_TRUE(desktop_->app()->managed().get<commands::UpdaterState>()->snapshot().enabled);
  clock_->advance(std::chrono::seconds(19));
  EXPECT_TRUE(layer_->checked_urls().empty());
  clock_->advance(std::chrono::seconds(1));
  shell_.wait_for_event("update:state", R"("status":"ready")");
  ASSERT_EQ(layer_->checked_urls().size(), 1u);
  EXPECT_THAT(layer_->checked_urls()[0],
              ::testing::ContainsRegex("^https://updates\\.example/check\\?target=\\{\\{target\\}\\}&arch="
                                       "\\{\\{arch\\}\\}&version=\\{\\{current_version\\}\\}&channel=beta"
                                       "&device=[0-9a-f]{32}"));

  (void)shell_.invoke("main", GetParam().command, "{}");
  EXPECT_EQ(finish(), GetParam().exit_code);
  EXPECT_EQ(layer_->installed_versions(),
            GetParam().install_fails ? std::vector<std::string>{} : std::vector<std::string>{"0.2.0"});
  EXPECT_EQ(layer_->restarts(), GetParam().restarts);
}

INSTANTIATE_TEST_SUITE_P(WaysOut, DesktopUpdates,
                         ::testing::Values(WayOut{"InstallUpdate", "install_update", false, updater::kRestartExitCode, 1},
                                           WayOut{"Quit", "quit_app", false, 0, 0},
                                           WayOut{"QuitWithAFailingInstall", "quit_app", true, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopFixture, ARestartRequestedDuringASessionEndsTheMeetingBeforeTheLoopEnds) {
  std::function<void()> restart;
  DesktopOptions o = options();
  o.update_endpoint = "https://updates.example/check";
  o.make_update_layer = [&restart](std::function<void()> hook) {
    restart = std::move(hook);
    return std::make_shared<FakeSelfUpdate>();
  };
  start(std::move(o));
  EXPECT_THAT(ok("start_session", start_session_args()), ::testing::StartsWith(R"({"state":{"status":"live")"));
  shell_.wait_for_event("session:segment", R"("stability":"final")");

  restart();
  EXPECT_EQ(finish(), updater::kRestartExitCode);
  desktop_.reset();
  expect_one_ended_meeting(folder_ / "data");
}

}  // namespace
}  // namespace velm::desktop::testing
