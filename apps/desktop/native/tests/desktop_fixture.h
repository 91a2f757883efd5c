// The program on the fake shell: a data folder of its own, the fake audio
// backend, the scripted mock provider, a fake keyring and opener, and the
// loop on a thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "velm/desktop/desktop.h"
#include "velm/desktop/fake_shell.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-platform/opener.h"

namespace velm::desktop::testing {

class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DesktopOptions options();
  // Builds the program and runs its loop; returns once the set-up has run.
  void start(DesktopOptions options);
  void start() { start(options()); }
  // Waits for the loop to end; its exit code.
  int finish();
  // A page call from the main window that must resolve: its JSON.
  std::string ok(std::string command, std::string args = "{}");

  std::filesystem::path folder_;
  FakeShell shell_;
  std::shared_ptr<platform::RecordingOpener> opener_ = std::make_shared<platform::RecordingOpener>();
  commands::testing::FakeShortcuts shortcuts_;
  commands::testing::FakeTray tray_;
  std::unique_ptr<Desktop> desktop_;
  std::thread loop_;
  int exit_code_ = -1;
};

// The request of a session with both channels and the transcript kept.
std::string start_session_args();

}  // namespace velm::desktop::testing
