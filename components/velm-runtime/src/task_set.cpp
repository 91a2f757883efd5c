/*
 * Groups spawned tasks so that their exits can be collected in the order they ended. A task sits
 * in `running_` until its finish hook moves its exit to `ended_` and wakes the waiters; the join
 * functions then take it from there. Dropping the set aborts what still runs but does not wait for
 * it.
 */
#include "velm/velm-runtime/task_set.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "task_state.h"

namespace velm::runtime {
namespace detail {

class TaskSetCore final : public ReadySource {
 public:
  void add(std::shared_ptr<TaskState> task) {
    std::lock_guard lock(mutex_);
    running_.push_back(std::move(task));
  }
  void ended(TaskState* task) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& t) { return t.get() == task; });
    if (it == running_.end()) return;
    // `TaskState::end` stores the exit and sets the ended event before it calls the hook, so the
    // result is present here.
    ended_.push_back(*task->result());
    running_.erase(it);
    waiters_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return running_.size() + ended_.size();
  }
  std::optional<TaskExit> take() {
    std::lock_guard lock(mutex_);
    if (ended_.empty()) return std::nullopt;
    TaskExit exit = std::move(ended_.front());
    ended_.pop_front();
    return exit;
  }
  void abort_all() {
    std::vector<std::shared_ptr<TaskState>> running;
    {
      std::lock_guard lock(mutex_);
      running = running_;
    }
    for (auto& task : running) task->abort();
  }

  void attach(Listener& l) noexcept override {
    std::lock_guard lock(mutex_);
    // An empty set is ready too: no task is left whose end could wake the listener.
    if (!ended_.empty() || running_.empty()) {
      l.notify();
    } else {
      waiters_.push(l);
    }
  }
  void detach(Listener& l) noexcept override {
    std::lock_guard lock(mutex_);
    waiters_.erase(l);
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::shared_ptr<TaskState>> running_;
  std::deque<TaskExit> ended_;
  ListenerList waiters_;
};

}  // namespace detail

TaskSet::TaskSet(Runtime& runtime) : runtime_(runtime), core_(std::make_shared<detail::TaskSetCore>()) {}

TaskSet::~TaskSet() { core_->abort_all(); }

void TaskSet::spawn(Async<void> task) {
  // The task joins the set before it starts, so its end always finds it.
  std::weak_ptr<detail::TaskSetCore> weak = core_;
  // The finish hook can run after the set is gone, so it holds the core weakly; the other hook
  // runs inside this call and can use `this`.
  runtime_.impl().spawn(
      std::move(task),
      [weak](detail::TaskState* state) {
        if (auto core = weak.lock()) core->ended(state);
      },
      [this](const std::shared_ptr<detail::TaskState>& state) { core_->add(state); });
}

std::size_t TaskSet::size() const { return core_->size(); }
std::optional<TaskExit> TaskSet::try_join_next() { return core_->take(); }

// Loops because an end wakes all waiters and another one may have taken the exit first.
Async<std::optional<TaskExit>> TaskSet::join_next() {
  for (;;) {
    if (auto exit = core_->take()) co_return exit;
    if (core_->size() == 0) co_return std::nullopt;
    co_await ready(Event(*core_));
  }
}

Event TaskSet::when_task_ended() const { return Event(*core_); }
void TaskSet::abort_all() { core_->abort_all(); }

// Discards the exits. Once `grace` has passed with tasks left, it aborts them and still waits for
// each to end, then returns false.
Async<bool> TaskSet::join_all(Duration grace) {
  auto clock = co_await current_clock();
  const TimePoint until = clock->now() + grace;
  bool in_time = true;
  for (;;) {
    while (core_->take()) {
    }
    if (core_->size() == 0) co_return in_time;
    if (in_time && clock->now() >= until) {
      in_time = false;
      core_->abort_all();
    }
    // After the abort the deadline is dropped: already past, it would end each wait at once and
    // make this loop spin.
    if (in_time) {
      co_await ready(Event(*core_), deadline(until));
    } else {
      co_await ready(Event(*core_));
    }
  }
}

}  // namespace velm::runtime
