#pragma once

// Bounding one asynchronous step in time: the step runs as a task of its own
// and is aborted when the deadline on the runtime's clock passes first, which
// closes whatever it had opened (its sockets live in its frame).

#include <memory>
#include <optional>
#include <utility>

#include "velm/velm-runtime/runtime.h"
#include "velm/velm-runtime/wait.h"

namespace velm::providers {

// Aborts the task when dropped, unless it has ended.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(runtime::JoinHandle handle) : handle_(std::move(handle)) {}
  ~AbortOnDrop() { handle_.abort(); }
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  const runtime::JoinHandle& handle() const { return handle_; }

 private:
  runtime::JoinHandle handle_;
};

template <class T>
runtime::Async<void> store_result(runtime::Async<T> step, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(step));
}

// Runs `step` until it ends or `at` passes; none when the deadline won (or
// the step died of an exception).
template <class T>
runtime::Async<std::optional<T>> run_until(runtime::Async<T> step, runtime::TimePoint at) {
  auto result = std::make_shared<std::optional<T>>();
  runtime::Runtime* rt = co_await runtime::current_runtime();
  const auto clock = co_await runtime::current_clock();
  AbortOnDrop task(rt->spawn(store_result(std::move(step), result)));
  while (!task.handle().is_finished() && clock->now() < at) {
    co_await runtime::ready(task.handle().when_finished(), runtime::deadline(at));
  }
  if (!task.handle().is_finished()) co_return std::nullopt;
  co_return std::move(*result);
}

inline runtime::Async<bool> completed(runtime::Async<void> step) {
  co_await std::move(step);
  co_return true;
}

// The same for a step that yields nothing: true when it ended in time.
inline runtime::Async<bool> run_void_until(runtime::Async<void> step, runtime::TimePoint at) {
  runtime::Async<bool> wrapped = completed(std::move(step));
  const std::optional<bool> done = co_await run_until(std::move(wrapped), at);
  co_return done.has_value();
}

}  // namespace velm::providers
