// A snapshot of the running processes from /proc, and the rule that decides
// whether a process belongs to an app's process tree (browsers and meeting
// apps play from child processes). Tests build tables by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace velm::platform {

struct ProcessEntry {
  std::string exe;             // executable file name, as the system reports it (not lower-cased)
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // the parent may have exited since, and its id been reused

  bool operator==(const ProcessEntry&) const = default;
};

using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;

// Every process readable under /proc; a failed walk gives an empty table and
// one warning. Never fails.
ProcessTable process_snapshot();
// The same under another folder laid out as /proc; a process whose files
// cannot be read (it ended during the walk) is left out.
ProcessTable process_snapshot_at(const std::filesystem::path& proc);

// Whether pid is root or one of its descendants, following parents at most
// 64 steps; an empty table only knows pid == root.
bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ProcessTable& table);

}  // namespace velm::platform
