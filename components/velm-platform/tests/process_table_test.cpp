/*
 * Checks the process table and the rule that decides whether one process belongs to another's
 * tree. Hand-built tables pin down the parent walk and its depth limit. The snapshot tests then
 * read the live system, and a made-up proc folder with unreadable entries.
 */
#include "velm/velm-platform/process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velm::platform {
namespace {

// A single line of descent: each pid's parent is pid - 1, and pid 1 names parent 0, which has no
// entry.
ProcessTable chain(std::uint32_t length) {
  ProcessTable table;
  for (std::uint32_t pid = 1; pid <= length; ++pid) table[pid] = {"p", pid, pid - 1};
  return table;
}

TEST(ProcessTree, Rule) {
  ProcessTable table = {
      {100, {"browser", 100, 1}}, {101, {"renderer", 101, 100}}, {102, {"audio", 102, 101}},
      {200, {"other", 200, 1}},   {300, {"self", 300, 300}},     {400, {"orphan", 400, 999}},
  };
  struct Case {
    std::uint32_t pid;
    std::uint32_t root;
    bool inside;
  };
  const Case cases[] = {
      {102, 100, true},  {100, 100, true}, {200, 100, false}, {100, 102, false},
      {300, 100, false},  // its own parent
      {400, 100, false},  // parent gone from the table
      {555, 555, true},   {555, 100, false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_process_tree(c.pid, c.root, table), c.inside) << c.pid << " in " << c.root;
  EXPECT_TRUE(in_process_tree(7, 7, {}));
  EXPECT_FALSE(in_process_tree(7, 8, {}));
  // 64 comparisons: the process and 63 ancestors.
  const ProcessTable long_chain = chain(100);
  // From 100, the 64th comparison is with 100 - 63 = 37; reaching 36 would take a 65th.
  EXPECT_TRUE(in_process_tree(100, 37, long_chain));
  EXPECT_FALSE(in_process_tree(100, 36, long_chain));
}

TEST(ProcessSnapshot, SeesThisProcessAndItsChild) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Taken while the child is still paused: once killed and reaped, it would have no entry to find.
  const ProcessTable table = process_snapshot();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto self = table.find(static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->second.parent_pid, static_cast<std::uint32_t>(::getppid()));
  // Linux cuts the name in stat to 15 characters, so this longer one must come from elsewhere.
  EXPECT_EQ(self->second.exe, "velm-platform-audio-tests");
  EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(child), static_cast<std::uint32_t>(::getpid()), table));
}

TEST(ProcessSnapshot, AProcessWhoseFilesCannotBeReadIsLeftOut) {
  char pattern[] = "/tmp/velm-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path proc = pattern;
  std::filesystem::create_directories(proc / "10");
  // The name itself holds spaces and parentheses, so it ends only at the last ")"; the parent, 1,
  // follows the state letter.
  std::ofstream(proc / "10" / "stat") << "10 (my app (2)) S 1 10 10 0 -1";
  std::filesystem::create_directories(proc / "11" / "stat");  // reading fails, as for an ended process
  std::filesystem::create_directories(proc / "12");           // no files at all
  std::filesystem::create_directories(proc / "self");
  const ProcessTable table = process_snapshot_at(proc);
  std::filesystem::remove_all(proc);
  EXPECT_EQ(table, (ProcessTable{{10, {"my app (2)", 10, 1}}}));
}

}  // namespace
}  // namespace velm::platform
