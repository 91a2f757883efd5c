#include "velm/velm-platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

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

// A small file read into `buffer` with plain calls (a stream would throw
// when the process ends between the open and the read); empty when it cannot
// be read.
std::string_view read_small(const char* path, std::span<char> buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // A file under /proc comes whole in one read.
  const ssize_t size = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  return {buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(size, 0))};
}

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and
// parentheses, so the fields after it start at the last ')'. Runs for every
// process at every meeting-app scan, so it reads with one stack buffer and
// no streams; `path` holds "<proc>/<pid>/" and is given back so.
std::optional<ProcessEntry> read_entry(std::string& path, std::uint32_t pid) {
  const std::size_t folder = path.size();
  std::array<char, 4096> buffer;
  path += "stat";
  const std::string_view stat = read_small(path.c_str(), buffer);
  path.resize(folder);
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // ") S 1234 ...": the state is one character, the parent follows it.
  const std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 5 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  std::uint32_t parent = 0;
  if (std::from_chars(rest.data() + 3, rest.data() + rest.size(), parent).ec != std::errc{}) return std::nullopt;
  ProcessEntry entry{std::string(stat.substr(open + 1, close - open - 1)), pid, parent};
  // The full file name when the link is readable (comm is cut to 15 bytes).
  path += "exe";
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  path.resize(folder);
  if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
    std::string_view exe(buffer.data(), static_cast<std::size_t>(length));
    if (const auto slash = exe.rfind('/'); slash != std::string_view::npos) exe.remove_prefix(slash + 1);
    if (!exe.empty()) entry.exe = exe;
  }
  return entry;
}

}  // namespace

ProcessTable process_snapshot() { return process_snapshot_at("/proc"); }

ProcessTable process_snapshot_at(const std::filesystem::path& proc) {
  ProcessTable table;
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) {
    static const auto log = velm::log::logger("velm_platform::processes");
    velm::log::warn(*log, "process snapshot failed",
                    velm::log::kv("error", std::error_code(errno, std::generic_category()).message()));
    return {};
  }
  std::string path = proc.string() + "/";
  const std::size_t base = path.size();
  path.reserve(base + 32);
  while (const dirent* item = ::readdir(dir)) {
    const auto pid = parse_pid(item->d_name);
    if (!pid) continue;
    path.resize(base);
    path.append(item->d_name).push_back('/');
    if (auto entry = read_entry(path, *pid)) table.insert_or_assign(*pid, std::move(*entry));
  }
  ::closedir(dir);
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
