// A set of tasks owned together (a session's tasks under their supervisor).
//
//   TaskSet set(runtime);
//   set.spawn(uplink(...)); set.spawn(reader(...));
//   co_await ready(set.when_task_ended(), token.when_cancelled());
//   while (auto exit = set.try_join_next()) { ... exit->end == TaskEnd::panicked ... }
//   bool in_time = co_await set.join_all(400ms);   // aborts stragglers
//
// `abort_all` stops every task at its next suspension point. Destroying the
// set aborts the tasks still in it (they finish unwinding on their own).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "velm/velm-runtime/runtime.h"
#include "velm/velm-runtime/wait.h"

namespace velm::runtime {

namespace detail {
class TaskSetCore;
}

class TaskSet {
 public:
  explicit TaskSet(Runtime& runtime);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Async<void> task);
  // Tasks not yet taken out: running, or ended and waiting for a join.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // How an ended task ended, taking it out of the set; none when no task
  // has ended yet.
  std::optional<TaskExit> try_join_next();
  // Waits for the next task to end; none when the set is empty.
  Async<std::optional<TaskExit>> join_next();
  // Fires when an ended task waits to be taken out, or the set is empty.
  Event when_task_ended() const;

  void abort_all();
  // Waits until every task has ended; after `grace`, aborts the rest and
  // waits for them to unwind. True when all ended within `grace`.
  Async<bool> join_all(Duration grace);

 private:
  Runtime& runtime_;
  std::shared_ptr<detail::TaskSetCore> core_;
};

}  // namespace velm::runtime
