// What the command layer costs beside the work it calls:
// - dispatch of an in-place command against calling its body directly
//   (yardstick; goal: overhead under 20 us at the 99th percentile);
// - the reply of get_session_snapshot with 500 recent segments against
//   Boost.JSON serializing the same reply (goal under 1 ms);
// - set_original_volume during a live session, as a share of one core at
//   100 calls a second (goal under 1 %).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bench_world.h"
#include "velm/velm-providers/mock.h"

namespace {

using namespace velm;
using namespace velm::bench;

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
  for (std::size_t i = 0; i < count; ++i) view.recent_segments.push_back(sample_line(i));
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
