#include "velm/velm-platform/crash_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>

namespace velm::platform {
namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::array<char, kPathMax> g_path{};  // written once before the handlers go in
std::atomic<bool> g_installed{false};
alignas(16) std::array<char, 64 * 1024> g_alt_stack;

class LineWriter {
 public:
  explicit LineWriter(std::span<char> out) : out_(out) {}
  void text(std::string_view text) {
    for (const char c : text) put(c);
  }
  void hex(std::uintmax_t value, int min_digits) {
    char digits[2 * sizeof(value)];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n < min_digits) digits[n++] = '0';
    while (n > 0) put(digits[--n]);
  }
  void decimal(std::uintmax_t value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(digits[--n]);
  }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void put(char c) {
    if (size_ < out_.size()) out_[size_++] = c;
  }
  std::span<char> out_;
  std::size_t size_ = 0;
};

// Reads a file's lines with plain system calls (async-signal-safe); a line
// longer than the buffer is cut.
class LineReader {
 public:
  explicit LineReader(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; false at the end.
  bool next(std::string_view& line) {
    std::memmove(buffer_.data(), buffer_.data() + used_, filled_ - used_);
    filled_ -= used_;
    used_ = 0;
    while (fd_ >= 0) {
      const auto* feed = static_cast<const char*>(std::memchr(buffer_.data(), '\n', filled_));
      if (feed != nullptr || filled_ == buffer_.size()) {
        const std::size_t length = feed != nullptr ? std::size_t(feed - buffer_.data()) : filled_;
        line = std::string_view(buffer_.data(), length);
        used_ = std::min(length + 1, filled_);
        return true;
      }
      const ssize_t got = ::read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
      if (got <= 0) break;
      filled_ += std::size_t(got);
    }
    line = std::string_view(buffer_.data(), filled_);
    used_ = filled_;
    return filled_ > 0;
  }

 private:
  int fd_;
  std::array<char, 4096 + 128> buffer_{};  // a whole maps line: its fields and a path of up to PATH_MAX
  std::size_t filled_ = 0;
  std::size_t used_ = 0;
};

// Consumes leading blanks, then hexadecimal digits.
std::uintptr_t take_hex(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uintptr_t value = 0;
  for (; !text.empty(); text.remove_prefix(1)) {
    const char c = text.front();
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value * 16 + std::uintptr_t(digit);
  }
  return value;
}

// Drops leading blanks and the field after them.
void skip_field(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.front() != ' ') text.remove_prefix(1);
}

struct Module {
  std::array<char, 256> name{};  // the file name, cut to fit
  std::size_t name_length = 0;
  std::uintptr_t base = 0;       // where the file's start is mapped
};

// The file mapped at `address`, from /proc/self/maps ("start-end perms
// offset device inode path"). Its base is the start of its mapping at file
// offset 0, which comes before its other mappings.
bool find_module(std::uintptr_t address, Module& module) {
  LineReader maps("/proc/self/maps");
  std::array<char, 4096> base_path{};
  std::size_t base_path_length = 0;
  std::uintptr_t base = 0;
  for (std::string_view line; maps.next(line);) {
    const std::uintptr_t start = take_hex(line);
    if (!line.empty()) line.remove_prefix(1);  // the dash
    const std::uintptr_t end = take_hex(line);
    skip_field(line);  // permissions
    const std::uintptr_t offset = take_hex(line);
    skip_field(line);  // device
    skip_field(line);  // inode
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::string_view path = line.substr(0, std::min(line.size(), base_path.size()));
    if (path.empty() || path.front() != '/') continue;  // anonymous memory, the stack, the vDSO
    if (offset == 0) {
      base = start;
      base_path_length = path.copy(base_path.data(), base_path.size());
    }
    if (address < start || address >= end) continue;
    const bool based = std::string_view(base_path.data(), base_path_length) == path;
    module.base = based ? base : start - offset;
    std::string_view name = path.substr(path.rfind('/') + 1);
    module.name_length = name.copy(module.name.data(), module.name.size());
    return true;
  }
  return false;
}

// The kernel's copy of the thread's name (cut to 15 bytes): the full name
// lives in a thread-local whose first touch would allocate. A thread nobody
// named still carries the name it inherited from the process.
std::string_view thread_name(std::span<char, 16> os_name, std::span<char, 16> process_name) {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  ::prctl(PR_GET_NAME, os_name.data());
  LineReader comm("/proc/self/comm");
  std::string_view process;
  if (comm.next(process)) process.copy(process_name.data(), process_name.size() - 1);
  const std::string_view name(os_name.data());
  if (name.empty() || name == std::string_view(process_name.data())) return "unnamed";
  return name;
}

void on_fatal_signal(int signal, siginfo_t*, void* context) {
  // The faulting instruction, as the kernel saved it.
  const auto address = context != nullptr
                           ? static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP])
                           : 0;
  std::string_view module_name = "unknown module";
  std::uintptr_t offset = address;
  Module module;
  if (address != 0 && find_module(address, module)) {
    module_name = std::string_view(module.name.data(), module.name_length);
    offset = address - module.base;
  }
  char os_name[16] = {};
  char process_name[16] = {};
  const std::string_view thread = thread_name(os_name, process_name);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::array<char, 1024> line{};
  const std::size_t length = format_crash_line(line, now.tv_sec > 0 ? now.tv_sec : 0, static_cast<std::uint32_t>(signal),
                                               module_name, offset, thread);
  const int fd = ::open(g_path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), length);
    ::close(fd);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

std::size_t format_crash_line(std::span<char> out, std::int64_t unix_seconds, std::uint32_t code,
                              std::string_view module, std::uintptr_t offset, std::string_view thread) {
  LineWriter line(out);
  line.decimal(static_cast<std::uintmax_t>(unix_seconds < 0 ? 0 : unix_seconds));
  line.text(" native crash: exception 0x");
  line.hex(code, 8);
  line.text(" in ");
  line.text(module);
  line.text(" +0x");
  line.hex(offset, 1);
  line.text(" (thread ");
  line.text(thread);
  line.text(")\n");
  return line.size();
}

bool install_crash_log(std::string_view path) {
  if (path.size() >= kPathMax || g_installed.exchange(true)) return false;
  path.copy(g_path.data(), path.size());
  stack_t stack{};
  stack.ss_sp = g_alt_stack.data();
  stack.ss_size = g_alt_stack.size();
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace velm::platform
