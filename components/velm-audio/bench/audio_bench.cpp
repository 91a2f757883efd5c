// Throughput of the audio hot paths, side by side with their yardsticks:
// the resampler against speexdsp (quality 5) and libsoxr (HQ), the sample
// ring against boost::lockfree::spsc_queue, and one frame of fan-out plus
// mix. Prints the resamplers' quality on the same test signals and the ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include "resample_quality.h"
#include "velm/velm-audio/mixer.h"
#include "velm/velm-audio/resampler.h"
#include "velm/velm-audio/ring.h"

namespace {

using namespace velm::audio;

// ---- resamplers behind one interface: process(10 ms chunk) -> output ----

struct Ours {
  Resampler resampler;
  std::vector<float> out;
  Ours(std::uint32_t in, std::uint32_t out_rate) : resampler(*resampler_new(in, out_rate)) {}
  const std::vector<float>& run(std::span<const float> chunk) {
    // Clearing keeps the capacity, so later chunks can reuse the storage. The returned reference
    // holds this chunk's samples only until the next run.
    out.clear();
    (void)resampler_process(resampler, chunk, out);
    return out;
  }
  // Returns a copy that outlives the next call, while run lends its buffer so that the timed loops
  // pay for no copy.
  std::vector<float> process(std::span<const float> chunk) { return run(chunk); }
};

template <int kQuality>
struct Speex {
  SpeexResamplerState* state;
  std::vector<float> out;
  // Room for two 10 ms chunks of output plus 64 samples, since a call need not produce exactly 10
  // ms. At 48,000 Hz that is 480 * 2 + 64 = 1,024 samples.
  Speex(std::uint32_t in, std::uint32_t out_rate) : out(out_rate / 100 * 2 + 64) {
    int err = 0;
    state = speex_resampler_init(1, in, out_rate, kQuality, &err);
  }
  // Leaves the source with a null state, so that only one of the two objects destroys the
  // resampler.
  Speex(Speex&& o) noexcept : state(std::exchange(o.state, nullptr)), out(std::move(o.out)) {}
  ~Speex() {
    if (state) speex_resampler_destroy(state);
  }
  std::span<const float> run(std::span<const float> chunk) {
    spx_uint32_t in_len = static_cast<spx_uint32_t>(chunk.size());
    // Both lengths work in two directions: on entry out_len is the room in the buffer, on return
    // it is the number of samples written, which sets the length of the span.
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(state, 0, chunk.data(), &in_len, out.data(), &out_len);
    return std::span<const float>(out).first(out_len);
  }
  std::vector<float> process(std::span<const float> chunk) {
    const auto produced = run(chunk);
    return {produced.begin(), produced.end()};
  }
};

struct Soxr {
  soxr_t state;
  std::vector<float> out;
  Soxr(std::uint32_t in, std::uint32_t out_rate) : out(out_rate / 100 * 2 + 64) {
    soxr_error_t err = nullptr;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // The null I/O spec selects soxr's default of interleaved 32-bit floats, which is what run
    // passes in and reads back. The null runtime spec keeps the default of a single thread.
    state = soxr_create(in, out_rate, 1, &err, nullptr, &quality, nullptr);
  }
  Soxr(Soxr&& o) noexcept : state(std::exchange(o.state, nullptr)), out(std::move(o.out)) {}
  ~Soxr() {
    if (state) soxr_delete(state);
  }
  std::span<const float> run(std::span<const float> chunk) {
    std::size_t done_in = 0;
    std::size_t done_out = 0;
    soxr_process(state, chunk.data(), chunk.size(), &done_in, out.data(), out.size(), &done_out);
    // soxr holds samples back to fill its filter, so the first chunks may yield few samples or
    // none. Only the part written by this call is returned.
    return std::span<const float>(out).first(done_out);
  }
  std::vector<float> process(std::span<const float> chunk) {
    const auto produced = run(chunk);
    return {produced.begin(), produced.end()};
  }
};

// One second of speech-band noise-like signal, resampled chunk by chunk.
template <typename R>
void BM_Resample(benchmark::State& state) {
  const auto in_rate = static_cast<std::uint32_t>(state.range(0));
  const auto out_rate = static_cast<std::uint32_t>(state.range(1));
  R resampler(in_rate, out_rate);
  // 10 ms of input, for example 480 samples at 48,000 Hz.
  const std::size_t chunk = in_rate / 100;
  std::vector<float> signal(in_rate);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double t = static_cast<double>(i) / in_rate;
    // The peaks add up to at most 0.5, well inside full scale. Both tones have whole-number
    // frequencies, so the one-second signal joins onto its own start without a jump when the loop
    // wraps.
    signal[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                   0.2 * std::sin(2 * std::numbers::pi * 3'100 * t));
  }
  std::size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resampler.run(std::span(signal).subspan(offset, chunk)).data());
    // Wraps when no full chunk would follow. At 48,000 Hz, offset 47,040 still moves on to 47,520,
    // the last chunk, and from there 47,520 + 960 exceeds 48,000, so the next offset is 0.
    offset = offset + 2 * chunk > signal.size() ? 0 : offset + chunk;
  }
  // Items are input samples, so rates compare directly between resamplers only for the same rate
  // pair.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
}
// The arguments become part of the reported name, as in "resample/ours/48000/16000". main looks
// the times up by these names, so a renamed benchmark or a changed rate pair must be changed there
// too.
BENCHMARK(BM_Resample<Ours>)->Name("resample/ours")->Args({48'000, 16'000})->Args({24'000, 48'000});
BENCHMARK(BM_Resample<Speex<5>>)->Name("resample/speexdsp_q5")->Args({48'000, 16'000})->Args({24'000, 48'000});
// Speex at its best quality, for a comparison at a pass band closer to ours.
BENCHMARK(BM_Resample<Speex<10>>)->Name("resample/speexdsp_q10")->Args({48'000, 16'000})->Args({24'000, 48'000});
BENCHMARK(BM_Resample<Soxr>)->Name("resample/soxr_hq")->Args({48'000, 16'000})->Args({24'000, 48'000});

// ---- one frame: fan-out into two rings, then a two-source mix ----

// state.range(0) = 1: the original-audio gain moves every frame, so its glide
// runs the whole frame (for about 170 ms after a volume change); 0: settled.
void BM_FanOutAndMix(benchmark::State& state) {
  const bool gliding = state.range(0) != 0;
  auto [voice_p, voice_c] = make_sample_ring(24'000);
  auto [orig_p, orig_c] = make_sample_ring(24'000);
  FanOut fan_out;
  fan_out.outputs.push_back(std::move(voice_p));
  fan_out.outputs.push_back(std::move(orig_p));
  Mixer mixer;
  mixer.sources.emplace_back(std::move(voice_c), std::make_shared<SharedGain>(1.0f));
  mixer.sources.emplace_back(std::move(orig_c), std::make_shared<SharedGain>(0.5f), 4'800);
  std::vector<float> frame(480);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  std::vector<float> out(480);
  std::uint64_t t = 0;
  float target = 0.25f;
  for (auto _ : state) {
    fan_out_push(fan_out, frame, t += 10'000'000);
    // The target alternates between 0.5 and 0.25, as 0.75 - 0.25 = 0.5 and 0.75 - 0.5 = 0.25.
    // These values are exact in binary, so the sequence never drifts. Source 1 is the original
    // audio.
    if (gliding) mixer.sources[1].gain->store(target = 0.75f - target);
    mix_into(mixer, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FanOutAndMix)->Name("frame/fan_out_push+mix_into")->ArgName("gliding")->Arg(0)->Arg(1);

// ---- the ring between two threads ----

constexpr std::size_t kRingCapacity = 96'000;
constexpr std::size_t kBlock = 480;
constexpr std::size_t kTransfer = 20'000'000;

// Moves kTransfer samples from a new thread to the calling one. Push and pop return how many
// samples they moved, which may be fewer than asked, and both loops count those results. The
// producer is joined only after everything has arrived, so it can't be left waiting on a full
// ring.
template <typename Push, typename Pop>
void transfer(Push push, Pop pop) {
  std::thread producer([&] {
    std::vector<float> block(kBlock, 0.5f);
    std::size_t sent = 0;
    while (sent < kTransfer) {
      // The minimum keeps the total exact: after 41,666 full blocks, 320 samples remain. When only
      // part of a block is taken, the next push can start again at the block's beginning because
      // all its samples are equal.
      const std::size_t n = push(block.data(), std::min(kBlock, kTransfer - sent));
      if (n == 0) std::this_thread::yield();
      sent += n;
    }
  });
  std::vector<float> block(kBlock);
  std::size_t received = 0;
  while (received < kTransfer) {
    const std::size_t n = pop(block.data(), kBlock);
    // An empty ring gives up the time slice instead of spinning, just as the producer does on a
    // full one.
    if (n == 0) std::this_thread::yield();
    received += n;
  }
  benchmark::DoNotOptimize(block.data());
  producer.join();
}

void BM_RingOurs(benchmark::State& state) {
  for (auto _ : state) {
    // A new ring for each iteration starts the transfer empty. Creating it and the producer thread
    // falls inside the measured time, as it does in the Boost benchmark.
    auto [producer, consumer] = make_sample_ring(kRingCapacity);
    transfer([&](const float* p, std::size_t n) { return producer.push(std::span(p, n)); },
             [&](float* p, std::size_t n) { return consumer.pop(std::span(p, n)); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
// Wall time is needed because the producer's work runs on a second thread. UseRealTime also adds
// "/real_time" to the name, which ReportRuns tests for and main includes in its lookup.
BENCHMARK(BM_RingOurs)->Name("ring/ours")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RingBoost(benchmark::State& state) {
  for (auto _ : state) {
    boost::lockfree::spsc_queue<float> queue(kRingCapacity);
    transfer([&](const float* p, std::size_t n) { return queue.push(p, n); },
             [&](float* p, std::size_t n) { return queue.pop(p, n); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_RingBoost)->Name("ring/boost_spsc_queue")->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the normal table; this override only adds the recording.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips aggregate rows such as mean and median, which appear with repetitions. Repeated
      // iteration runs share a name, so the last one is kept.
      if (run.run_type != Run::RT_Iteration) continue;
      // The ring's two threads are timed by the wall clock; the rest by CPU.
      const std::string name = run.benchmark_name();
      // The adjusted times are in each benchmark's own unit, so a ratio makes sense only between
      // benchmarks registered with the same unit, as both ring benchmarks are.
      times[name] = name.ends_with("/real_time") ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

void print_ratio(const RatioReporter& r, const std::string& ours, const std::string& other) {
  const auto a = r.times.find(ours);
  const auto b = r.times.find(other);
  // A benchmark left out by a command-line filter has no entry, and its comparison is then
  // skipped.
  if (a == r.times.end() || b == r.times.end()) return;
  std::printf("  %-40s vs %-40s: %.2fx %s\n", ours.c_str(), other.c_str(), b->second / a->second,
              b->second >= a->second ? "(ours faster or equal)" : "(ours slower)");
}

template <typename R>
void print_quality(const char* name, std::uint32_t in, std::uint32_t out) {
  // measure receives a factory rather than a finished resampler, so it creates its instances
  // itself.
  const auto make = [](std::uint32_t a, std::uint32_t b) { return R(a, b); };
  const quality::Report q = quality::measure(make, in, out);
  std::printf("  %-14s %5u -> %5u: pass-band ripple %.5f dB, stop-band attenuation %6.1f dB, 1 kHz SNR %6.1f dB\n",
              name, in, out, q.ripple_db, q.attenuation_db, q.snr_db);
}

std::string loadavg() {
  // This path exists on Linux. Where it can't be opened or read, the result is an empty string and
  // the report goes on without a load figure.
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  char line[128] = {};
  if (file != nullptr) {
    if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
    std::fclose(file);
  }
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

double thread_cpu_seconds() {
  timespec now{};
  // Counts only the calling thread's CPU time, so time spent preempted by other processes is left
  // out. Work a resampler did on another thread would not be counted either.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of one fresh resampler converting the same 60 s of signal in 10 ms
// chunks.
template <typename R>
double resample_cpu_seconds(std::uint32_t in_rate, std::uint32_t out_rate, const std::vector<float>& signal) {
  // Built before the first clock reading, so the set-up cost stays out of the result.
  R resampler(in_rate, out_rate);
  const std::size_t chunk = in_rate / 100;
  const double before = thread_cpu_seconds();
  // Only full chunks are converted. The 60 s signal at 48,000 Hz divides evenly into 6,000 chunks
  // of 480 samples.
  for (std::size_t offset = 0; offset + chunk <= signal.size(); offset += chunk) {
    benchmark::DoNotOptimize(resampler.run(std::span(signal).subspan(offset, chunk)).data());
  }
  return thread_cpu_seconds() - before;
}

// Ours and the yardstick on the same data in three runs that alternate which
// goes first; the ratio (yardstick CPU / ours) of each, and their min, median
// and max.
template <typename Yardstick>
void print_alternated_runs(const char* yardstick, std::uint32_t in_rate, std::uint32_t out_rate) {
  // The multiplication is done in size_t; at 48,000 Hz it gives 2,880,000 samples. The signal is
  // built once and shared, so both sides convert identical data.
  std::vector<float> signal(std::size_t{in_rate} * 60);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double t = static_cast<double>(i) / in_rate;
    signal[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                   0.2 * std::sin(2 * std::numbers::pi * 3'100 * t));
  }
  std::vector<double> ratios;
  for (int run = 0; run < 3; ++run) {
    // Read before the timing starts and printed beside the ratio, so a run on a busy machine can
    // be recognised.
    const std::string load = loadavg();
    double ours = 0;
    double other = 0;
    // Ours goes first in runs 1 and 3, the yardstick in run 2, so that warm caches or a changing
    // clock speed don't always favour the same side.
    if (run % 2 == 0) {
      ours = resample_cpu_seconds<Ours>(in_rate, out_rate, signal);
      other = resample_cpu_seconds<Yardstick>(in_rate, out_rate, signal);
    } else {
      other = resample_cpu_seconds<Yardstick>(in_rate, out_rate, signal);
      ours = resample_cpu_seconds<Ours>(in_rate, out_rate, signal);
    }
    // For example, 90 ms for the yardstick against 60 ms for ours gives 1.5.
    ratios.push_back(other / ours);
    std::printf("  %5u -> %5u run %d (%s first): ours %.1f ms, %s %.1f ms, ratio %.2f; load %s\n", in_rate, out_rate,
                run + 1, run % 2 == 0 ? "ours" : yardstick, ours * 1000, yardstick, other * 1000, ratios.back(),
                load.c_str());
  }
  // With exactly three ratios, sorting puts the minimum, median and maximum at indexes 0, 1 and 2.
  // A different number of runs needs different indexes in the print below.
  std::ranges::sort(ratios);
  std::printf("  %5u -> %5u ours vs %s: ratio min %.2f, median %.2f, max %.2f (above 1: ours faster)\n", in_rate,
              out_rate, yardstick, ratios[0], ratios[1], ratios[2]);
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, and must come before the benchmarks run so that
  // filters and repetitions apply.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The reporter must outlive this call, since the ratios below are computed from the times it
  // collected.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nspeed ratios (yardstick time / our time; above 1 means ours is faster):\n");
  for (const char* rates : {"48000/16000", "24000/48000"}) {
    print_ratio(reporter, std::string("resample/ours/") + rates, std::string("resample/speexdsp_q5/") + rates);
    print_ratio(reporter, std::string("resample/ours/") + rates, std::string("resample/speexdsp_q10/") + rates);
    print_ratio(reporter, std::string("resample/ours/") + rates, std::string("resample/soxr_hq/") + rates);
  }
  print_ratio(reporter, "ring/ours/real_time", "ring/boost_spsc_queue/real_time");
  std::printf("\nresampler CPU on 60 s of the same signal, three alternated runs (libsoxr HQ):\n");
  // These runs do their own timing, so they can include 48,000 to 24,000, a pair with no
  // registered benchmark.
  for (const auto& [in, out] : {std::pair{48'000u, 16'000u}, std::pair{48'000u, 24'000u}, std::pair{24'000u, 48'000u}}) {
    print_alternated_runs<Soxr>("libsoxr", in, out);
  }
  std::printf("\nresampler quality (pass band to 0.45 x the lower rate; stop band: tones above the\n"
              "output Nyquist when down-sampling, images of pass-band tones when up-sampling):\n");
  for (const auto& [in, out] : {std::pair{48'000u, 16'000u}, std::pair{24'000u, 48'000u}}) {
    print_quality<Ours>("ours", in, out);
    print_quality<Speex<5>>("speexdsp q5", in, out);
    print_quality<Speex<10>>("speexdsp q10", in, out);
    print_quality<Soxr>("soxr HQ", in, out);
  }
  benchmark::Shutdown();
  return 0;
}
