// Channel hand-off against a mutex-and-deque queue, and the idle cost of
// periodic tasks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/interval.h"
#include "velm/velm-runtime/runtime.h"

namespace {

using namespace velm::runtime;
using namespace std::chrono_literals;

// The messages are 0 to 999,999 and sum to 499,999,500,000, too large for an int, so the consumers
// add into a long.
constexpr int kMessages = 1'000'000;
constexpr std::size_t kCapacity = 1024;

// Figures for the closing summary: best messages per second of each hand-off,
// CPU shares of the ticker runs.
std::map<std::string, double> g_rates;

// A new name starts at 0 in the map, so the first run sets the rate and later repetitions only
// raise it. The counter shows this run alone: 0.05 s gives 20,000,000 messages per second.
void record(benchmark::State& state, const std::string& name, double seconds) {
  const double rate = kMessages / seconds;
  g_rates[name] = std::max(g_rates[name], rate);
  state.counters["msgs_per_s"] = rate;
}

// The yardstick: a bounded queue behind one mutex and two condition
// variables, between two plain threads.
class MutexQueue {
 public:
  void push(int v) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again after each wake-up, so a spurious one cannot push the queue
    // past kCapacity.
    not_full_.wait(lock, [&] { return queue_.size() < kCapacity; });
    queue_.push_back(v);
    not_empty_.notify_one();
  }
  int pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty(); });
    // Copied out before pop_front, which would leave a reference to the front dangling.
    int v = queue_.front();
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<int> queue_;
};

void BM_MutexDequeHandOff(benchmark::State& state) {
  for (auto _ : state) {
    MutexQueue q;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread producer([&] {
      for (int i = 0; i < kMessages; ++i) q.push(i);
    });
    long sum = 0;
    // Pops exactly as many values as were pushed; MutexQueue has no end signal, so one more pop
    // would block for good.
    for (int i = 0; i < kMessages; ++i) sum += q.pop();
    // The producer holds q by reference and must finish before q goes out of scope.
    producer.join();
    benchmark::DoNotOptimize(sum);
    record(state, "mutex", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// Producer task (waiting send) on the runtime's thread, consumer a plain
// thread.
void BM_ChannelTaskToThread(benchmark::State& state) {
  // Built outside the loop, so starting the runtime's threads is not part of the measured time.
  Runtime rt({.threads = 1, .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, rx] = channel<int>(kCapacity);
    const auto t0 = std::chrono::steady_clock::now();
    // The sender is a parameter, not a capture: the coroutine frame keeps parameters, while
    // captures would die with the temporary lambda.
    rt.spawn([](Sender<int> s) -> Async<void> {
      // The non-waiting offer first; wait for room only when full.
      for (int i = 0; i < kMessages; ++i) {
        // try_send gets its own copy of i, so the value is still there for the waiting send after
        // a refusal.
        if (!s.try_send(i)) co_await s.send(i);
      }
    }(std::move(tx)));
    // The loop below ends only when the last sender is gone. Since tx was moved into the task,
    // that happens as the task finishes; a copy left here would keep the channel open and hang the
    // loop.
    long sum = 0;
    while (auto v = rx.blocking_recv()) sum += *v;
    benchmark::DoNotOptimize(sum);
    record(state, "task_to_thread", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// Producer a plain thread (try_send, retried when full), consumer a task.
void BM_ChannelThreadToTask(benchmark::State& state) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, rx] = channel<int>(kCapacity);
    const auto t0 = std::chrono::steady_clock::now();
    // The thread's callable owns the only sender and drops it when the thread ends. The consumer
    // relies on this to see the channel close, as join comes only after block_on has returned.
    std::thread producer([tx = std::move(tx)] {
      for (int i = 0; i < kMessages; ++i) {
        // Full: give the consumer a moment, first without a system call,
        // then by yielding the core to it.
        for (int attempt = 0; !tx.try_send(i); ++attempt) {
          // The count restarts for each message: up to 4 rounds of 64 pauses, then a yield per
          // failed attempt.
          if (attempt < 4) {
            for (int spin = 0; spin < 64; ++spin) __builtin_ia32_pause();
          } else {
            std::this_thread::yield();
          }
        }
      }
    });
    const long sum = rt.block_on([](Receiver<int> r) -> Async<long> {
      // Drain what is queued without suspending; wait only when empty.
      long s = 0;
      for (;;) {
        // Empty and closed must be told apart here: empty leads to a waiting recv, closed ends the
        // sum.
        auto v = r.try_recv();
        if (v) {
          s += *v;
        } else if (v.error() == RecvError::closed) {
          co_return s;
        } else if (auto w = co_await r.recv()) {
          s += *w;
        } else {
          // The last sender can leave between the try_recv above and this recv, so the end of the
          // channel may show up here as well.
          co_return s;
        }
      }
    }(std::move(rx)));
    producer.join();
    benchmark::DoNotOptimize(sum);
    record(state, "thread_to_task", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// Adds user and system time over all threads of the process, so work on runtime threads counts
// too. 1 s and 250,000 us make 1.25.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

constexpr auto kTickPeriod = 20ms;
// With a 20 ms period this gives about 500 ticks per ticker.
constexpr auto kTickRun = 10s;

// Two tasks ticking every 20 ms for 10 s: the process's CPU time as a share
// of one core, for the kit (Interval on the runtime) and for the yardstick
// (bare Asio coroutines on steady_timers, same threads and strands).
template <class Run>
double cpu_share_while(Run run) {
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  // `run` must finish its threads before it returns, or their later CPU time is missed. 0.05 s of
  // CPU over 10 s of wall time gives 0.5 percent.
  run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (process_cpu_seconds() - cpu0) / wall * 100.0;
}

void BM_TwoTickersIdleCost(benchmark::State& state) {
  for (auto _ : state) {
    const double share = cpu_share_while([] {
      // Created inside the measured call, so start-up and shutdown count, just as the io_context
      // and its second thread do in the bare Asio run.
      Runtime rt({.threads = 2, .blocking_threads = 1});
      auto ticker = []() -> Async<void> {
        auto clock = co_await current_clock();
        Interval iv(clock, kTickPeriod, MissedTicks::skip);
        // The end is checked before a tick, not during it, so the last tick may land past it.
        const TimePoint end = clock->now() + kTickRun;
        while (clock->now() < end) co_await iv.tick();
      };
      auto a = rt.spawn(ticker());
      auto b = rt.spawn(ticker());
      // Both tickers were spawned before this first join, so they overlap instead of running one
      // after the other.
      rt.block_on(a.join());
      rt.block_on(b.join());
    });
    state.counters["cpu_percent_of_core"] = share;
    g_rates["tickers_kit"] = share;
  }
}

void BM_TwoTickersIdleCostBareAsio(benchmark::State& state) {
  namespace asio = boost::asio;
  for (auto _ : state) {
    const double share = cpu_share_while([] {
      asio::io_context io(2);
      auto ticker = []() -> asio::awaitable<void> {
        // The executor is the strand given to co_spawn, so the timer's completions resume the
        // coroutine on that strand.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now();
        const auto end = next + kTickRun;
        while (next < end) {
          // Steps from the previous deadline, not from the current time, so late wake-ups do not
          // add up. After 500 steps `next` equals `end` and the loop stops.
          next += kTickPeriod;
          timer.expires_at(next);
          co_await timer.async_wait(asio::use_awaitable);
        }
      };
      // Both tickers are spawned before any thread calls run, which would return at once if it
      // found no work.
      asio::co_spawn(asio::make_strand(io), ticker(), asio::detached);
      asio::co_spawn(asio::make_strand(io), ticker(), asio::detached);
      std::thread second([&] { io.run(); });
      // The calling thread is the second worker. run returns once both tickers have ended and no
      // work is left.
      io.run();
      second.join();
    });
    state.counters["cpu_percent_of_core"] = share;
    g_rates["tickers_asio"] = share;
  }
}

// One iteration already moves a million messages; the three repetitions give `record` rates to
// choose from. Real time is used because much of the work happens outside the benchmark's own
// thread.
BENCHMARK(BM_MutexDequeHandOff)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelTaskToThread)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelThreadToTask)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoTickersIdleCost)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoTickersIdleCostBareAsio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter on the command line can leave benchmarks out. The check uses count because operator[]
  // would insert a 0 and the ratio would then divide by it.
  if (g_rates.count("mutex") != 0) {
    for (const char* name : {"task_to_thread", "thread_to_task"}) {
      if (g_rates.count(name) == 0) continue;
      // A ratio above 1 means the channel moved more messages per second than the mutex queue.
      std::printf("bounded channel %s: %.0f msgs/s, mutex+deque: %.0f msgs/s, ratio %.2f\n", name, g_rates[name],
                  g_rates["mutex"], g_rates[name] / g_rates["mutex"]);
    }
  }
  if (g_rates.count("tickers_kit") != 0 && g_rates.count("tickers_asio") != 0) {
    // Here a lower ratio is better: below 1, the kit used less CPU than bare Asio.
    std::printf("two 20 ms tickers for 10 s: kit %.3f %% of one core, bare Asio %.3f %%, ratio %.2f\n",
                g_rates["tickers_kit"], g_rates["tickers_asio"], g_rates["tickers_kit"] / g_rates["tickers_asio"]);
  }
  return 0;
}
