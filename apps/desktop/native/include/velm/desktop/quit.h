// Every way out of the program passes here: a running session is stopped
// (and its meeting recorded as ended), and a downloaded update installed,
// before the loop may end.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "velm/desktop/shell.h"
#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/wait.h"

namespace velm::commands {
class AppHandle;
}

namespace velm::desktop {

// How long a quit waits for the session to stop.
inline constexpr runtime::Duration session_stop_limit = std::chrono::seconds(5);

// Runs `work` as a task of its own and waits for it at most `limit` on the
// runtime's clock; false when the limit passed first (the task is left to
// run on).
runtime::Async<bool> finish_within(runtime::Async<void> work, runtime::Duration limit);

class QuitControl {
 public:
  QuitControl(Shell& shell, std::shared_ptr<commands::AppHandle> app) : shell_(shell), app_(std::move(app)) {}

  // The exit-request handler: holds every exit back until the session has
  // been stopped, then asks again for the same exit (true: held).
  bool on_exit_request(const ExitRequest& request);
  // The loop is ending: stops the session here, blocking, when no quit did.
  void on_exit();
  // Nothing is left to stop (a start that failed before the engine).
  void mark_prepared() { quit_prepared_.store(true); }
  bool prepared() const { return quit_prepared_.load(); }

 private:
  runtime::Async<void> quit_task(int code);
  // The quit without its exit call: the session stopped, a held update installed.
  runtime::Async<void> exit_steps();
  runtime::Async<void> stop_session_for_quit();

  Shell& shell_;
  std::shared_ptr<commands::AppHandle> app_;
  std::atomic<bool> quit_prepared_{false};  // set once the stop step has ended, never cleared
};

}  // namespace velm::desktop
