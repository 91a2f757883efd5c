// The engine, application and dispatcher every command benchmark drives,
// over a store in a folder of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-commands/dispatcher.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-store/segment.h"
#include "velm/velm-store/store.h"

namespace velm::bench {

class NullSink final : public engine::EngineSink {
 public:
  void emit(engine::EngineEvent) override {}
};

class NoCredentials final : public engine::ProviderCredentialSource {
 public:
  std::optional<providers::ProviderCredentials> credentials(ProviderKind) override { return std::nullopt; }
  std::expected<void, std::string> save(ProviderKind, std::string_view, std::string_view) override { return {}; }
};

// One engine, application and dispatcher for every benchmark.
struct World {
  World() {
    folder = std::filesystem::temp_directory_path() / ("velm-commands-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    store = store::Store::open(folder / "velm.db").value();
    engine::EngineConfig config;
    config.allow_mock_provider = true;
    engine = engine::Engine::create(runtime, std::move(config), audio::fake_backend_new(), store,
                                    std::make_shared<NoCredentials>(), std::make_shared<NullSink>());
    app = std::make_shared<commands::testing::FakeApp>(runtime);
    app->managed().manage(engine);
    dispatcher = std::make_unique<commands::Dispatcher>(app);
  }
  ~World() {
    dispatcher.reset();
    engine->shutdown();
    engine.reset();
    std::filesystem::remove_all(folder);
  }

  // Sends one request; waits for the answer of a task command.
  std::string call(std::string_view command, std::string_view arguments) {
    std::promise<std::string> answered;
    auto reply = answered.get_future();
    dispatcher->invoke_handler({.command = std::string(command),
                                .arguments = std::string(arguments),
                                .window = "main",
                                .reply = [&answered](commands::IpcReply r) { answered.set_value(std::move(r.json)); }});
    return reply.get();
  }

  runtime::Runtime runtime;
  std::filesystem::path folder;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<commands::testing::FakeApp> app;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

// The i-th final line of a meeting, one every four seconds.
inline store::Segment sample_line(std::size_t i) {
  store::Segment s;
  s.id = "them-" + std::to_string(i);
  s.speaker = store::Speaker{"spk-1", "Daniel Whitaker"};
  s.source_lang = Language::en;
  s.source_text = "Let's lock the delivery date before we talk about the budget for the next quarter.";
  s.target_text = "我们先把交付日期定下来，再讨论下个季度的预算。";
  s.stability = Stability::final;
  s.start_ms = i * 4000;
  s.end_ms = i * 4000 + 3500;
  return s;
}

inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline World& world() {
  static World w;
  return w;
}

// Per-call times of `body`, with the 50th and 99th percentile and the
// process's CPU time per call (every thread's: commands run on the
// runtime's workers) as counters. `after` runs between calls, untimed.
template <class Body, class After>
void timed(benchmark::State& state, Body body, After after) {
  std::vector<double> us;
  us.reserve(1 << 16);
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    cpu += process_cpu_seconds() - cpu_before;
    after();
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["cpu_us"] = 1e6 * cpu / static_cast<double>(us.size());
}

template <class Body>
void timed(benchmark::State& state, Body body) {
  timed(state, body, [] {});
}

}  // namespace velm::bench
