/*
 * Posts numbered tasks from four threads, runs them by iterating GLib's default main context on
 * the test's own thread, then ends the queue with a task still waiting.
 */
#include "ui_queue.h"

#include <glib.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velm::desktop::gtk {
namespace {

TEST(UiQueue, RunsTasksFromEveryThreadInTheirOrderUntilItEnds) {
  auto queue = std::make_shared<UiQueue>();
  constexpr int threads = 4;
  constexpr int tasks = 200;
  std::vector<std::vector<int>> seen(threads);  // touched only by the loop's thread
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < tasks; ++i) ASSERT_TRUE(queue->post([&seen, t, i] { seen[t].push_back(i); }));
    });
  }
  for (auto& poster : posters) poster.join();
  std::size_t total = 0;
  // One iteration may run any number of tasks, so the lists are recounted until they hold 4 * 200
  // = 800.
  while (total < threads * tasks) {
    g_main_context_iteration(nullptr, TRUE);
    total = 0;
    for (const auto& list : seen) total += list.size();
  }
  for (const auto& list : seen) {
    // Order is checked per posting thread only; tasks of different threads may interleave.
    for (int i = 0; i < tasks; ++i) EXPECT_EQ(list[i], i);
  }
  // Waiting tasks are dropped at the end, and nothing is taken after it.
  bool ran = false;
  // The context is not iterated between this post and end(), so the task is still waiting then.
  ASSERT_TRUE(queue->post([&] { ran = true; }));
  queue->end();
  EXPECT_FALSE(queue->post([&] { ran = true; }));
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velm::desktop::gtk
