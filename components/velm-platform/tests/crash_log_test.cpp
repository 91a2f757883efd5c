#include "velm/velm-platform/crash_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdlib>


namespace velm::platform {
namespace {

TEST(CrashLine, Format) {
  std::array<char, 256> out{};
  const std::size_t n = format_crash_line(out, 1'700'000'000, 11, "libvelm.so", 0x1a2b, "velm-playback");
  EXPECT_EQ(std::string_view(out.data(), n),
            "1700000000 native crash: exception 0x0000000b in libvelm.so +0x1a2b (thread velm-playback)\n");
  std::array<char, 10> tiny{};
  EXPECT_EQ(format_crash_line(tiny, 5, 5, "m", 0, "t"), tiny.size());  // cut, never past the buffer
}

// The test binary runs itself again as the crashing child (with the address
// sanitizer's own fault handler off, so that ours is the one that runs); the
// child installs the log and dereferences a null record.
TEST(CrashLog, ChildDereferencingNullLeavesItsLine) {
  if (const char* crash_path = std::getenv("VELM_CRASH_CHILD")) {
    if (!install_crash_log(crash_path) || install_crash_log("/elsewhere")) ::_exit(2);
    // A field of a null record (the undefined-behaviour checks would stop a
    // store through the null pointer itself before it faults).
    volatile int* near_null = reinterpret_cast<volatile int*>(std::uintptr_t{8});
    *near_null = 1;
    ::_exit(3);
  }
  const auto path = std::filesystem::temp_directory_path() / ("velm-crash-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  const std::string crash_env = "VELM_CRASH_CHILD=" + path.string();
  const std::string filter = "--gtest_filter=CrashLog.ChildDereferencingNullLeavesItsLine";
  char* argv[] = {const_cast<char*>("crash-child"), const_cast<char*>(filter.c_str()), nullptr};
  char* envp[] = {const_cast<char*>(crash_env.c_str()),
                  const_cast<char*>("ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1"),
                  const_cast<char*>("TSAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1"), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  std::filesystem::remove(path);
  // "<seconds> native crash: ..." with a null fault address outside every module.
  const auto rest = line.find(' ');
  ASSERT_NE(rest, std::string::npos) << line;
  EXPECT_TRUE(std::all_of(line.begin(), line.begin() + rest, [](char c) { return c >= '0' && c <= '9'; })) << line;
  EXPECT_EQ(line.substr(rest), " native crash: exception 0x0000000b in unknown module +0x8 (thread main)");
}

}  // namespace
}  // namespace velm::platform
