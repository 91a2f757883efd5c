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
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (folder_ / "args").string()
                           << "\"\ntouch \"" << (folder_ / "done").string() << "\"\n";
    chmod(script_.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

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
  const std::string url = "https://example.test/a b?x=$(touch pwned)&y=`id`;z";
  ASSERT_TRUE(opener->open_url(url));
  EXPECT_EQ(arguments_when_done(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FakeHandler, RefusesWhatCannotBeOneUrlArgument) {
  auto opener = make_spawn_opener(script_.string());
  for (std::string url : {"", "--help", "https://x.test/\nline"}) {
    EXPECT_FALSE(opener->open_url(url)) << url;
  }
  auto missing = make_spawn_opener((folder_ / "no-such-handler").string());
  auto opened = missing->open_url("https://example.test/");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("no-such-handler"), std::string::npos);
}

TEST(RecordingOpener, RecordsAndFailsAsScripted) {
  RecordingOpener opener;
  ASSERT_TRUE(opener.open_url("https://a.test/"));
  opener.fail_with("no browser");
  EXPECT_EQ(opener.open_url("https://b.test/").error(), "no browser");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://a.test/"});
}

}  // namespace
}  // namespace velm::platform
