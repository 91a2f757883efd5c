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

// A data folder of its own (removed at the end) and the fakes the program
// is built with.
class TestParts {
 public:
  TestParts();
  ~TestParts();
  TestParts(const TestParts&) = delete;
  TestParts& operator=(const TestParts&) = delete;

  DesktopOptions options();

  std::filesystem::path folder;
  std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
  commands::testing::FakeShortcuts shortcuts;
  commands::testing::FakeTray tray;
};

class DesktopFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  DesktopOptions options() { return parts_.options(); }
  // Builds the program and runs its loop; returns once the set-up has run.
  void start(DesktopOptions options);
  void start() { start(options()); }
  // Waits for the loop to end; its exit code.
  int finish();
  // A page call from the main window that must resolve: its JSON.
  std::string ok(std::string command, std::string args = "{}");

  TestParts parts_;
  const std::filesystem::path& folder_ = parts_.folder;
  FakeShell shell_;
  std::unique_ptr<Desktop> desktop_;
  std::thread loop_;
  int exit_code_ = -1;
};

// The request of a session with both channels and the transcript kept.
std::string start_session_args();

// The database in `data_dir` holds exactly one meeting, ended, none live.
void expect_one_ended_meeting(const std::filesystem::path& data_dir);

}  // namespace velm::desktop::testing
