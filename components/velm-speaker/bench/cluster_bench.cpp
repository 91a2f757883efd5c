// Assigning one voiceprint against 20 speakers, and re-clustering a window
// of 1,000 voiceprints; the re-clustering beside the plain cubic algorithm
// (the yardstick), with the ratio printed as a counter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "linkage.h"
#include "naive_linkage.h"
#include "velm/velm-speaker/cluster.h"

namespace velm::speaker {
namespace {

constexpr std::size_t kDim = 192;

std::vector<float> random_unit(std::mt19937& rng, const std::vector<float>* around = nullptr, float spread = 0.0f) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  for (std::size_t i = 0; i < kDim; ++i) v[i] = (around ? (*around)[i] : 0.0f) + (around ? spread : 1.0f) * g(rng);
  const float n = norm(v);
  for (float& x : v) x /= n;
  return v;
}

// n pieces of `voices` voices, 2 s each, one after another.
std::vector<std::vector<float>> voices_stream(std::size_t n, std::size_t voices, std::mt19937& rng) {
  std::vector<std::vector<float>> centres;
  for (std::size_t v = 0; v < voices; ++v) centres.push_back(random_unit(rng));
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(random_unit(rng, &centres[(i * 7 + i / 3) % voices], 0.04f));
  return out;
}

void BM_AssignAgainst20Speakers(benchmark::State& state) {
  std::mt19937 rng(1);
  // 20 well-separated speakers, re-clustering off so that only the assignment is timed.
  SpeakerClusterer clusterer(ClusterConfig{.recluster_every = ~0u, .min_short_group_seconds = INFINITY});
  std::uint64_t t = 0;
  for (std::size_t s = 0; s < 20; ++s) {
    clusterer.assign(random_unit(rng), t, t + 32'000);
    t += 40'000;
  }
  if (clusterer.speaker_count() != 20) state.SkipWithError("setup did not make 20 speakers");
  // Fresh copies of the clusterer and the embeddings now and then, outside
  // the timing, so that the history does not grow without bound.
  constexpr std::size_t kBatch = 4096;
  const auto probe = random_unit(rng);
  std::vector<std::vector<float>> embeddings;
  SpeakerClusterer copy = clusterer;
  std::size_t used = kBatch;
  for (auto _ : state) {
    if (used == kBatch) {
      state.PauseTiming();
      copy = clusterer;
      embeddings.assign(kBatch, probe);
      used = 0;
      state.ResumeTiming();
    }
    copy.assign(std::move(embeddings[used++]), t, t + 8'000);  // short: joins the best, never re-clusters
    benchmark::DoNotOptimize(copy.history().back().speaker);
  }
}
BENCHMARK(BM_AssignAgainst20Speakers)->Unit(benchmark::kMicrosecond);

SpeakerClusterer filled_clusterer(std::size_t n) {
  std::mt19937 rng(2);
  SpeakerClusterer clusterer(ClusterConfig{.recluster_every = ~0u, .window = n});
  std::uint64_t t = 0;
  for (auto& e : voices_stream(n, 6, rng)) {
    clusterer.assign(std::move(e), t, t + 32'000);
    t += 40'000;
  }
  return clusterer;
}

void BM_Recluster1000(benchmark::State& state) {
  const SpeakerClusterer filled = filled_clusterer(1000);
  for (auto _ : state) {
    state.PauseTiming();
    SpeakerClusterer copy = filled;
    state.ResumeTiming();
    copy.recluster();
    benchmark::DoNotOptimize(copy.speaker_count());
  }
}
BENCHMARK(BM_Recluster1000)->Unit(benchmark::kMillisecond);

// The linkage step alone, ours and the yardstick, on the same 1,000-item matrix.
std::vector<float> distance_matrix(std::size_t n) {
  const SpeakerClusterer filled = filled_clusterer(n);
  std::vector<float> d(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      d[i * n + j] = d[j * n + i] = 1.0f - dot(filled.history()[i].embedding, filled.history()[j].embedding);
    }
  }
  return d;
}

void BM_Linkage1000(benchmark::State& state) {
  const std::size_t n = 1000;
  const auto d = distance_matrix(n);
  std::vector<std::uint32_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    auto work = d;
    state.ResumeTiming();
    average_linkage(work, n, 0.55f, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Linkage1000)->Unit(benchmark::kMillisecond);

void BM_Linkage1000_PlainYardstick(benchmark::State& state) {
  const std::size_t n = 1000;
  const auto d = distance_matrix(n);
  for (auto _ : state) {
    auto out = testing::naive_average_linkage(d, n, 0.55f);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Linkage1000_PlainYardstick)->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps each benchmark's CPU time per iteration so that main can print the
// ratio (CPU time: these machines are often shared, which stretches wall time).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace velm::speaker

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velm::speaker::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  const auto ours = t.find("BM_Linkage1000");
  const auto plain = t.find("BM_Linkage1000_PlainYardstick/iterations:2");
  if (ours != t.end() && plain != t.end() && ours->second > 0) {
    std::printf("\nlinkage of 1,000 items, plain algorithm time / ours: %.1f (above 1: ours is faster)\n",
                plain->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
