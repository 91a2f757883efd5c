// The async runtime: one io_context run by a small pool of threads, every
// task a coroutine on its own strand, plus a blocking pool for database,
// file and device work.
//
//   Runtime rt({.threads = 2, .clock = clock});
//   JoinHandle h = rt.spawn(my_task(args));   // detached unless joined
//   h.abort();                                // stops it at its next suspension
//   TaskExit e = co_await h.join();           // returned, panicked or aborted
//
// A task "panics" when an exception escapes it; the exit carries the
// exception's message. Blocking work goes through `run_blocking`, which turns
// the job's exception into a `Panic` value.
//
// Destroying the runtime aborts every task still running, waits until they
// have unwound, then stops the threads; blocking jobs must end on their own.
// A JoinHandle may outlive its runtime: it still tells how its task ended,
// and `abort` does nothing (every task has ended by then).
// Timers of every task follow the runtime's clock. Under a VirtualClock, a
// queued or running handler and a blocking job count as activity that
// `advance` waits for (a blocking job may sleep on the clock, but must not
// block on anything else that only a later virtual instant would release).
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

namespace detail {
class TaskState;
class RuntimeImpl;
}  // namespace detail

enum class TaskEnd { returned, panicked, aborted };

struct TaskExit {
  TaskEnd end = TaskEnd::returned;
  std::string panic;  // the escaped exception's message when `end` is panicked
};

// Handle on a spawned task. Copies refer to the same task; dropping every
// handle detaches the task, it keeps running. A default-constructed handle
// refers to no task: only `abort`, `is_finished` and `try_join` accept it.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState> state) noexcept : state_(std::move(state)) {}

  // Stops the task at its next suspension point; nothing once it has ended.
  // Callable from any thread.
  void abort() const;
  bool is_finished() const;
  std::optional<TaskExit> try_join() const;
  Async<TaskExit> join() const;
  // Fires once the task has ended.
  Event when_finished() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// A job's exception, caught on the blocking pool.
struct Panic {
  std::string message;
};

class Runtime {
 public:
  struct Options {
    std::size_t threads = 2;           // io threads running tasks
    std::size_t blocking_threads = 4;  // threads of the blocking pool
    std::shared_ptr<Clock> clock{};    // null: the system clock
  };

  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::shared_ptr<Clock>& clock() const noexcept;

  // Starts `task` on a strand of its own. Callable from any thread.
  JoinHandle spawn(Async<void> task);

  // Runs `task` and blocks the calling plain thread until it ends; its
  // exception, if any, is rethrown here. Never call it from a task.
  template <class T>
  T block_on(Async<T> task);

  // For the kit's own use (task sets).
  detail::RuntimeImpl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<detail::RuntimeImpl> impl_;
};

// The runtime the calling task runs on.
Async<Runtime*> current_runtime();

namespace detail {
using BlockingJob = std::move_only_function<void()>;
// Runs `job` (which must not throw) on the blocking pool of the calling
// task's runtime and waits for it. An aborted caller stops waiting; the job
// still runs to its end.
Async<void> run_on_blocking_pool(BlockingJob job);
}  // namespace detail

// Runs `job` on the blocking pool and waits for its result; an exception
// thrown by the job comes back as a Panic.
template <class F, class R = std::invoke_result_t<F&>>
Async<std::expected<R, Panic>> run_blocking(F job) {
  auto result = std::make_shared<std::optional<std::expected<R, Panic>>>();
  // Named, not a temporary of the co_await expression: GCC 12 mishandles
  // the lifetime of such temporaries.
  detail::BlockingJob wrapped = [result, job = std::move(job)]() mutable noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        result->emplace();
      } else {
        result->emplace(job());
      }
    } catch (const std::exception& e) {
      result->emplace(std::unexpected(Panic{e.what()}));
    } catch (...) {
      result->emplace(std::unexpected(Panic{"unknown exception"}));
    }
  };
  co_await detail::run_on_blocking_pool(std::move(wrapped));
  co_return std::move(**result);
}

template <class T>
T Runtime::block_on(Async<T> task) {
  // Shared, so that the task may still be finishing its `set_value` when
  // the waiting thread has already returned.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto runner = [](Async<T> t, std::shared_ptr<std::promise<T>> p) -> Async<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  spawn(runner(std::move(task), promise));
  return future.get();
}

}  // namespace velm::runtime
