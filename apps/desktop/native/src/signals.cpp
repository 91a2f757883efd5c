/*
 * Turns termination signals into calls of an ordinary function. The handler only writes the signal
 * number to a pipe; a watcher thread reads it and runs the callback, which is therefore free of
 * the limits on code inside a signal handler.
 */
#include "velm/desktop/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "velm/shared-types/thread_name.h"

namespace velm::desktop {

namespace {

constexpr std::array<int, 3> exit_signals = {SIGTERM, SIGINT, SIGHUP};
// The self-pipe; one set of handlers per process.
int pipe_fds[2] = {-1, -1};
struct sigaction previous[exit_signals.size()];

void on_exit_signal(int signal) {
  // The handler can interrupt code that is about to read errno, and write may change it.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!::write(pipe_fds[1], &number, 1);
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  // Without a pipe no handler is installed and no thread starts, which the destructor recognises
  // by the thread not being joinable.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < exit_signals.size(); ++i) ::sigaction(exit_signals[i], &action, &previous[i]);
  thread_ = std::thread([this] { watch(); });
}

ExitSignals::~ExitSignals() {
  if (!thread_.joinable()) return;
  // The old handlers return before the pipe closes, so that a late signal does not write to a
  // closed descriptor.
  for (std::size_t i = 0; i < exit_signals.size(); ++i) ::sigaction(exit_signals[i], &previous[i], nullptr);
  ::close(pipe_fds[1]);  // ends the watcher's read
  thread_.join();
  ::close(pipe_fds[0]);
  pipe_fds[0] = pipe_fds[1] = -1;
}

void ExitSignals::watch() {
  set_current_thread_name("velm-signals");
  unsigned char number = 0;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    on_signal_(number);
  }
}

}  // namespace velm::desktop
