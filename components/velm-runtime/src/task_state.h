// Shared state of one spawned task, and the runtime that owns the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime_internal.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::runtime::detail {

class TaskState;
// Runs once a task has ended, after its result is visible.
using FinishHook = std::move_only_function<void(TaskState*)>;

class TaskState final : public std::enable_shared_from_this<TaskState> {
 public:
  // A task on a strand of its own of `context`.
  explicit TaskState(std::shared_ptr<RuntimeContext> context);

  const asio::any_io_executor& executor() const noexcept { return executor_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  void abort();
  // On the task's strand, as its coroutine is launched: false when an abort
  // came first, and the task has then ended aborted without running.
  bool launch();
  // On the task's strand, with how the coroutine ended.
  void finish(std::exception_ptr error);
  std::optional<TaskExit> result() const;
  OnceEvent& ended() noexcept { return ended_; }

  FinishHook on_finish;  // set before the task starts

 private:
  // Kept alive by every handle, so that a handle that outlives its runtime
  // can still let go of its strand (which reaches into the context).
  std::shared_ptr<RuntimeContext> context_;
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;  // emitted and cleared on the strand only
  bool launched_ = false;             // strand only: the signal's slot is connected
  bool ended_on_strand_ = false;      // strand only
  std::atomic<bool> abort_requested_{false};

  void end(TaskExit exit);

  TaskExit exit_;     // written once, before `ended_` is set
  OnceEvent ended_;
};

class RuntimeImpl {
 public:
  RuntimeImpl(Runtime& owner, Runtime::Options options);
  ~RuntimeImpl();

  const std::shared_ptr<Clock>& clock() const noexcept { return io_->clock; }
  // `before_start` sees the task's state before the task can run.
  JoinHandle spawn(Async<void> task, FinishHook on_finish,
                   const std::function<void(const std::shared_ptr<TaskState>&)>& before_start = {});

 private:
  void launch(const std::shared_ptr<TaskState>& state, Async<void> task);
  void forget(TaskState* task);
  void run_io_thread(std::size_t index);

  asio::thread_pool blocking_;
  // Shared with the tasks' states: outlives the runtime while a handle lives.
  std::shared_ptr<RuntimeContext> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;  // guards live_ and stopping_
  std::condition_variable all_ended_;
  std::unordered_map<TaskState*, std::weak_ptr<TaskState>> live_;
  bool stopping_ = false;
};

}  // namespace velm::runtime::detail
