// Tasks for the GLib main loop from any thread, run in the order posted.
// Shared with replies that may outlive the shell, so that a late reply is
// dropped instead of reaching a shell that is gone.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velm::desktop::gtk {

class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  // False (the task dropped) once end() has run.
  bool post(std::move_only_function<void()> task);
  // Refuses further tasks and drops the waiting ones; on the loop's thread.
  void end();

 private:
  static int drain(void* self);
  void schedule();

  std::mutex mutex_;  // guards the members below
  std::deque<std::move_only_function<void()>> tasks_;
  unsigned source_ = 0;  // the idle source that drains the tasks; 0: none
  bool ended_ = false;
};

}  // namespace velm::desktop::gtk
