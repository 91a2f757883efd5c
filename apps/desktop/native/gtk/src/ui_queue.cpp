/*
 * Tasks posted from any thread gather in one deque, and a single idle source on the main loop
 * takes the whole batch and runs it in order. The mutex guards only the hand-over: tasks run, and
 * dropped ones are destroyed, after it is released.
 */
#include "ui_queue.h"

#include <glib.h>

#include <utility>

namespace velm::desktop::gtk {

bool UiQueue::post(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  tasks_.push_back(std::move(task));
  if (source_ == 0) schedule();
  return true;
}

void UiQueue::schedule() {
  // The source holds the queue alive until it has run or been removed.
  auto* self = new std::shared_ptr<UiQueue>(shared_from_this());
  source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, self, [](void* data) {
    delete static_cast<std::shared_ptr<UiQueue>*>(data);
  });
}

int UiQueue::drain(void* data) {
  UiQueue& queue = **static_cast<std::shared_ptr<UiQueue>*>(data);
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex_);
    batch.swap(queue.tasks_);
    // Cleared under the same lock as the swap, so a task posted while this batch runs schedules a
    // new source.
    queue.source_ = 0;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void UiQueue::end() {
  std::deque<std::move_only_function<void()>> dropped;
  unsigned source = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(tasks_);
    source = std::exchange(source_, 0);
  }
  if (source != 0) g_source_remove(source);
}

}  // namespace velm::desktop::gtk
