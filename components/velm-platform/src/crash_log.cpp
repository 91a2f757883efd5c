#include "velm/velm-platform/crash_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  std::string_view module = "unknown module";
  std::uintptr_t offset = address;
  // The loader lookup is the one call here that is not on the async-signal-
  // safe list; it takes no lock the crashing code could hold in practice.
  Dl_info found{};
  if (address != 0 && ::dladdr(reinterpret_cast<void*>(address), &found) != 0 && found.dli_fname != nullptr) {
    module = found.dli_fname;
    if (const auto slash = module.rfind('/'); slash != std::string_view::npos) module.remove_prefix(slash + 1);
    offset = address - reinterpret_cast<std::uintptr_t>(found.dli_fbase);
  }
  // The kernel's copy of the name (cut to 15 bytes): the full name lives in
  // a thread-local whose first touch would allocate.
  char os_name[16] = {};
  ::prctl(PR_GET_NAME, os_name);
  std::string_view thread(os_name);
  if (::syscall(SYS_gettid) == ::getpid()) thread = "main";
  if (thread.empty()) thread = "unnamed";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::array<char, 1024> line{};
  const std::size_t length =
      format_crash_line(line, now.tv_sec > 0 ? now.tv_sec : 0, static_cast<std::uint32_t>(signal), module, offset, thread);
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
