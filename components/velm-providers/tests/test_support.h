#pragma once

// Helpers shared by the provider tests: a runtime on virtual time driven from
// the test thread, and a log sink that records what a module logged.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velm/shared-types/log.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::providers::testing {

using namespace std::chrono_literals;

template <class T>
runtime::Async<void> deliver(runtime::Async<T> task, std::shared_ptr<std::promise<T>> promise) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    promise->set_value();
  } else {
    promise->set_value(co_await std::move(task));
  }
}

// A runtime whose timers run on a virtual clock that the test advances.
struct VirtualRuntime {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 1, .clock = clock}};

  // Starts `task` on the runtime; its result comes through the future.
  template <class T>
  std::future<T> start(runtime::Async<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    rt.spawn(deliver(std::move(task), std::move(promise)));
    return result;
  }

  // Lets every runnable handler run, without moving time.
  void settle() { clock->advance(runtime::Duration::zero()); }
  void advance(runtime::Duration d) { clock->advance(d); }

  // Settles until `future` is ready; the wire and the loopback server's
  // thread work in real time, so this polls (the test runner's time-out
  // catches a hang).
  template <class T>
  T wait(std::future<T>& future) {
    while (future.wait_for(1ms) != std::future_status::ready) settle();
    return future.get();
  }
};

// Records the messages logged through one module target.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : logger_(velm::log::logger(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velm::providers::testing
