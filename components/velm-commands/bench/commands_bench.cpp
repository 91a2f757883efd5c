// What the command layer costs beside the work it calls:
// - dispatch of an in-place command against calling its body directly
//   (yardstick; goal: overhead under 20 us at the 99th percentile);
// - the reply of get_session_snapshot with 500 recent segments against
//   Boost.JSON serializing the same reply (goal under 1 ms);
// - set_original_volume during a live session, as a share of one core at
//   100 calls a second (goal under 1 %).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-commands/dispatcher.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-providers/mock.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-store/store.h"

namespace {

using namespace velm;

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

World& world() {
  static World w;
  return w;
}

// Per-call times of `body`, with the 50th and 99th percentile as counters.
template <class Body>
void timed(benchmark::State& state, Body body) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_GetSettingsDispatched(benchmark::State& state) {
  World& w = world();
  timed(state, [&] { benchmark::DoNotOptimize(w.call("get_settings", "{}")); });
}
BENCHMARK(BM_GetSettingsDispatched);

void BM_GetSettingsDirect(benchmark::State& state) {
  World& w = world();
  timed(state, [&] { benchmark::DoNotOptimize(serialize_settings(w.engine->current_settings())); });
}
BENCHMARK(BM_GetSettingsDirect);

void BM_OriginalVolumeDispatched(benchmark::State& state) {
  World& w = world();
  timed(state, [&] { benchmark::DoNotOptimize(w.call("set_original_volume", R"({"percent":40})")); });
}
BENCHMARK(BM_OriginalVolumeDispatched);

void BM_OriginalVolumeDirect(benchmark::State& state) {
  World& w = world();
  timed(state, [&] { w.engine->set_original_volume(40); });
}
BENCHMARK(BM_OriginalVolumeDirect);

engine::SessionView view_with_segments(std::size_t count) {
  engine::SessionView view = world().engine->session_view();
  for (std::size_t i = 0; i < count; ++i) {
    store::Segment s;
    s.id = "them-" + std::to_string(i);
    s.speaker = store::Speaker{"spk-1", "Daniel Whitaker"};
    s.source_lang = Language::en;
    s.source_text = "Let's lock the delivery date before we talk about the budget for the next quarter.";
    s.target_text = "我们先把交付日期定下来，再讨论下个季度的预算。";
    s.stability = Stability::final;
    s.start_ms = i * 4000;
    s.end_ms = i * 4000 + 3500;
    view.recent_segments.push_back(std::move(s));
  }
  return view;
}

void BM_SnapshotReply500(benchmark::State& state) {
  const engine::SessionView view = view_with_segments(500);
  std::string out;
  timed(state, [&] {
    out.clear();
    engine::write_session_view(out, view);
    benchmark::DoNotOptimize(out.data());
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SnapshotReply500);

// Yardstick: Boost.JSON writing the same reply from its DOM.
void BM_SnapshotReply500Boost(benchmark::State& state) {
  std::string text;
  engine::write_session_view(text, view_with_segments(500));
  const boost::json::value dom = boost::json::parse(text);
  std::string out;
  timed(state, [&] {
    out = boost::json::serialize(dom);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_SnapshotReply500Boost);

// CPU time of the calling thread: the in-place command runs on it, while
// the session's own threads keep running beside it.
double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time of 100 set_original_volume calls in a live session, reported as
// the share of one core they take when spread over one second.
void BM_OriginalVolumeLiveShare(benchmark::State& state) {
  World& w = world();
  w.call("start_session", R"({"request":{"meetingBundleId":null,"languages":{"mine":"zh","theirs":"en"},)"
                          R"("channels":{"subtitles":true,"listen":true,"speakMode":"continuous","pushToTalkPressed":false,)"
                          R"("originalVolumePercent":30},"saveTranscript":false}})");
  double cpu = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    for (int i = 0; i < 100; ++i) w.call("set_original_volume", i % 2 ? R"({"percent":40})" : R"({"percent":60})");
    cpu += thread_cpu_seconds() - before;
  }
  state.counters["core_share_pct_at_100_per_s"] = 100.0 * cpu / static_cast<double>(state.iterations());
  w.call("stop_session", "{}");
}
BENCHMARK(BM_OriginalVolumeLiveShare)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
