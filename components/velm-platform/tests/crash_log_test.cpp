#include "velm/velm-platform/crash_log.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "velm/shared-types/thread_name.h"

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

// A store into a field of a null record (the undefined-behaviour checks would
// stop a store through the null pointer itself before it faults).
[[gnu::noinline]] void write_near_null() {
  volatile int* near_null = reinterpret_cast<volatile int*>(std::uintptr_t{8});
  *near_null = 1;
}

// What the crashing child does, by VELM_CRASH_HOW.
[[noreturn]] void crash_as_child(const char* path, std::string_view how) {
  if (!install_crash_log(path) || install_crash_log("/elsewhere")) ::_exit(2);
  if (how == "abort") std::abort();
  if (how == "main") write_near_null();
  std::thread([how] {
    if (how == "named thread") velm::set_current_thread_name("velm-playback");
    write_near_null();
  }).join();
  ::_exit(3);
}

// The offset of `function` in this program's file.
std::uintptr_t offset_in_program(void (*function)()) {
  Dl_info found{};
  if (::dladdr(reinterpret_cast<void*>(function), &found) == 0) return 0;
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(function)) -
         reinterpret_cast<std::uintptr_t>(found.dli_fbase);
}

// " native crash: exception 0x<signal, 8 digits> in <module> +0x"
std::string line_head(int signal, const std::string& module) {
  std::array<char, 9> code{};
  std::snprintf(code.data(), code.size(), "%08x", static_cast<unsigned>(signal));
  return std::string(" native crash: exception 0x") + code.data() + " in " + module + " +0x";
}

// The test binary runs itself again as the crashing child (with the address
// sanitizer's own fault handler off, so that ours is the one that runs).
TEST(CrashLog, ChildCrashLeavesTheLineOfItsFaultingInstruction) {
  if (const char* crash_path = std::getenv("VELM_CRASH_CHILD")) crash_as_child(crash_path, std::getenv("VELM_CRASH_HOW"));
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  struct Case {
    std::string how;
    int signal;
    std::string module;
    std::string thread;
  };
  const Case cases[] = {
      {"main", SIGSEGV, program, "main"},
      {"abort", SIGABRT, "libc.so.6", "main"},  // raised inside the C library
      {"unnamed thread", SIGSEGV, program, "unnamed"},
      {"named thread", SIGSEGV, program, "velm-playback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const auto path = std::filesystem::temp_directory_path() / ("velm-crash-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path);
    const std::string crash_env = "VELM_CRASH_CHILD=" + path.string();
    const std::string how_env = "VELM_CRASH_HOW=" + c.how;
    const std::string filter = "--gtest_filter=CrashLog.ChildCrashLeavesTheLineOfItsFaultingInstruction";
    char* argv[] = {const_cast<char*>("crash-child"), const_cast<char*>(filter.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(crash_env.c_str()), const_cast<char*>(how_env.c_str()),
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
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    std::filesystem::remove(path);

    // "<seconds> native crash: exception 0x<signal> in <module> +0x<offset> (thread <name>)"
    const auto rest = line.find(' ');
    ASSERT_NE(rest, std::string::npos) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.begin() + rest, [](char ch) { return ch >= '0' && ch <= '9'; })) << line;
    const std::string head = line_head(c.signal, c.module);
    const auto offset_end = line.find(' ', rest + head.size());
    if (line.substr(rest, head.size()) != head || offset_end == std::string::npos) {
      ADD_FAILURE() << "expected \"" << head << "<offset> (thread " << c.thread << ")\", got " << line;
      continue;
    }
    const std::uintptr_t offset = std::stoull(line.substr(rest + head.size(), offset_end - rest - head.size()), nullptr, 16);
    EXPECT_EQ(line.substr(offset_end), " (thread " + c.thread + ")");
    if (c.module == program) {
      // The faulting store lies in the function that makes it.
      const std::uintptr_t function = offset_in_program(write_near_null);
      EXPECT_GE(offset, function) << line;
      EXPECT_LT(offset, function + 512) << line;
    }
  }
}

}  // namespace
}  // namespace velm::platform
