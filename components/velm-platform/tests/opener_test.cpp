/*
 * Checks how URLs and the sound settings page are handed to other programs. The fixture writes a
 * small shell script that stands in for the handler; the opener starts it as a real child process,
 * and the test reads back the arguments it received. The settings test only compares the command
 * that would be chosen, using copies of that script as installed programs. RecordingOpener is
 * checked separately and starts nothing from the fixture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "velm/velm-platform/opener.h"

namespace velm::platform {
namespace {

// A stand-in handler that writes its arguments, one per line, to a file
// beside itself and then creates a marker file.
class FakeHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("velm-opener-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
    script_ = folder_ / "handler";
    // The order inside the script matters: "done" is touched only after "args" is completely
    // written, so a reader that sees the marker can't read half the arguments.
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (folder_ / "args").string()
                           << "\"\ntouch \"" << (folder_ / "done").string() << "\"\n";
    chmod(script_.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Polls up to 1500 times at 20 ms, about 30 seconds. If the marker never appears it still
  // returns what "args" holds, or an empty string, and the caller's comparison fails.
  std::string arguments_when_done() {
    // Waits for the handler process (a real child) to finish writing.
    for (int i = 0; i < 1500 && !std::filesystem::exists(folder_ / "done"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the handler child process writes its file
    }
    std::ifstream in(folder_ / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
  std::filesystem::path script_;
};

TEST_F(FakeHandler, UrlIsOneArgumentWithNoShellInBetween) {
  auto opener = make_spawn_opener(script_.string());
  // A split at the space would put "b?x=..." on a line of its own in the output. A shell in
  // between would also run the touch and leave "pwned" in the working directory.
  const std::string url = "https://example.test/a b?x=$(touch pwned)&y=`id`;z";
  ASSERT_TRUE(opener->open_url(url));
  EXPECT_EQ(arguments_when_done(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FakeHandler, RefusesWhatCannotBeOneUrlArgument) {
  auto opener = make_spawn_opener(script_.string());
  // The handler exists and is executable, so each refusal comes from the text itself: empty,
  // readable as an option, or containing a line break.
  for (std::string url : {"", "--help", "https://x.test/\nline"}) {
    EXPECT_FALSE(opener->open_url(url)) << url;
  }
  auto missing = make_spawn_opener((folder_ / "no-such-handler").string());
  auto opened = missing->open_url("https://example.test/");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("no-such-handler"), std::string::npos);
}

// Folders with stand-in programs: which one is chosen, and with what.
TEST_F(FakeHandler, SoundSettingsAreTheDesktopsOwnElsePulseAudiosMixer) {
  // Returns the full path, which the cases expect as the first element of the command. Each folder
  // and program pair can be installed once, since copy_file fails on an existing target.
  const auto install = [&](const std::string& folder, const std::string& program, bool executable = true) {
    std::filesystem::create_directories(folder_ / folder);
    std::filesystem::copy_file(script_, folder_ / folder / program);
    chmod((folder_ / folder / program).c_str(), executable ? 0700 : 0600);
    return (folder_ / folder / program).string();
  };
  const std::string gnome = install("a", "gnome-control-center");
  const std::string kde = install("a", "systemsettings");
  const std::string mixer = install("b", "pavucontrol");
  install("c", "pavucontrol", false);
  const std::string a = (folder_ / "a").string();
  const std::string b = (folder_ / "b").string();
  const std::string c = (folder_ / "c").string();
  using Command = std::optional<std::vector<std::string>>;
  const auto out = SoundSettingsPage::output;
  const auto in = SoundSettingsPage::input;
  struct Case {
    std::string path, desktop;
    SoundSettingsPage page;
    Command chosen;
  };
  // The desktop value can be a colon-separated list, so "ubuntu:GNOME" still selects the GNOME
  // panel. With only folder b on the path, GNOME falls back to the mixer, where the page picks tab
  // 3 for output or 4 for input. Folder a has both panels but no mixer, so "openbox" gets nothing
  // there.
  const std::vector<Case> cases = {
      {a + ":" + b, "GNOME", out, Command{{gnome, "sound"}}},
      {a + ":" + b, "ubuntu:GNOME", in, Command{{gnome, "sound"}}},
      {a + ":" + b, "KDE", in, Command{{kde, "kcm_pulseaudio"}}},
      // Outside their own sessions both panels refuse to run.
      {a + ":" + b, "openbox", out, Command{{mixer, "--tab=3"}}},
      {a + ":" + b, "", in, Command{{mixer, "--tab=4"}}},
      {b, "GNOME", out, Command{{mixer, "--tab=3"}}},
      // Not executable, relative or empty entries, a missing folder: nothing.
      {c + "::.:relative:" + (folder_ / "none").string(), "GNOME", out, std::nullopt},
      {a, "openbox", out, std::nullopt},
      {"", "", out, std::nullopt},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(sound_settings_command(t.path, t.desktop, t.page), t.chosen) << t.path << " " << t.desktop;
  }
}

TEST(RecordingOpener, RecordsAndFailsAsScripted) {
  RecordingOpener opener;
  ASSERT_TRUE(opener.open_url("https://a.test/"));
  // One scripted failure covers both kinds of call until nullopt clears it. Failed calls are not
  // recorded: b.test is missing from opened(), and only the later successful settings call is
  // listed.
  opener.fail_with("no browser");
  EXPECT_EQ(opener.open_url("https://b.test/").error(), "no browser");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(opener.open_sound_settings(SoundSettingsPage::input).error(), "no browser");
  opener.fail_with(std::nullopt);
  ASSERT_TRUE(opener.open_sound_settings(SoundSettingsPage::input));
  EXPECT_EQ(opener.sound_settings_opened(), std::vector{SoundSettingsPage::input});
}

}  // namespace
}  // namespace velm::platform
