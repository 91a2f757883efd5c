// SIGTERM, SIGINT and SIGHUP as an exit request: the handler only writes
// the signal's number into a pipe; a thread of ours reads it and calls back
// outside signal context (so a logout still ends and records the meeting).
#pragma once

#include <functional>
#include <thread>

namespace velm::desktop {

class ExitSignals {
 public:
  // Installs the handlers; `on_signal` runs on the watcher thread.
  explicit ExitSignals(std::function<void(int signal)> on_signal);
  // Puts the previous handlers back and stops the watcher.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  void watch();

  std::function<void(int)> on_signal_;
  std::thread thread_;
};

}  // namespace velm::desktop
