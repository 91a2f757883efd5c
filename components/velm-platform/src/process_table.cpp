#include "velm/velm-platform/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <sstream>

#include "velm/shared-types/log.h"

namespace velm::platform {
namespace {

constexpr int kMaxSteps = 64;  // the process itself and 63 ancestors

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A small file read whole with plain calls: a stream would throw when the
// process ends between the open and the read.
std::string read_small(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[512];
  for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so the fields after it start at the last ')'.
std::optional<ProcessEntry> read_entry(const std::filesystem::path& dir, std::uint32_t pid) {
  const std::string stat = read_small(dir / "stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint32_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  ProcessEntry entry{stat.substr(open + 1, close - open - 1), pid, parent};
  // The full file name when the link is readable (comm is cut to 15 bytes).
  std::error_code error;
  const auto exe = std::filesystem::read_symlink(dir / "exe", error);
  if (!error && exe.has_filename()) entry.exe = exe.filename().string();
  return entry;
}

}  // namespace

ProcessTable process_snapshot() { return process_snapshot_at("/proc"); }

ProcessTable process_snapshot_at(const std::filesystem::path& proc) {
  ProcessTable table;
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const auto pid = parse_pid(it->path().filename().string());
    if (!pid) continue;
    if (auto entry = read_entry(it->path(), *pid)) table.insert_or_assign(*pid, std::move(*entry));
  }
  if (error) {
    static const auto log = velm::log::logger("velm_platform::processes");
    velm::log::warn(*log, "process snapshot failed", velm::log::kv("error", error.message()));
    return {};
  }
  return table;
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root, const ProcessTable& table) {
  if (table.empty()) return pid == root;
  std::uint32_t current = pid;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (current == root) return true;
    const auto found = table.find(current);
    if (found == table.end()) return false;
    const std::uint32_t parent = found->second.parent_pid;
    if (parent == current || parent == 0 || !table.contains(parent)) return false;
    current = parent;
  }
  return false;
}

}  // namespace velm::platform
