// The stream pump's costs: the work of one 20 ms tick (goal: under 20 µs,
// against a budget of the whole 20 ms period), and the latency the pump adds
// on the real clock, from a captured sample to its audio handed to the
// provider (goal: at most one tick + 1 ms) and from a provider text event
// to the sink's segment event (goal: under 1 ms at the 99th percentile).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "scripted_provider.h"
#include "speech_gate.h"
#include "stream_harness.h"
#include "stream_pump.h"
#include "velm/velm-audio/meter.h"
#include "velm/velm-audio/resampler.h"
#include "velm/velm-runtime/runtime.h"

namespace {

using namespace velm;
using namespace velm::engine;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTickSamples = 960;  // 20 ms at 48 kHz

std::vector<float> speech_tick(std::size_t offset) {
  std::vector<float> out(kTickSamples);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(offset + i) / 48000.0f);
  }
  return out;
}

// One tick's uplink work as the pump does it: read the capture ring, gate
// and meter it, resample to the provider's rate, convert to PCM and offer
// it to the uplink. The capture thread's write of the tick's 960 samples
// and the provider's take from the uplink are in the loop too (a memcpy and
// a queue pop; pausing the timer around them would cost more than they do).
void BM_PumpTick(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto [capture_tx, capture_rx] = audio::make_sample_ring(96'000);
  auto up = audio::resampler_new(48'000, rate);
  auto [uplink_tx, uplink_rx] = providers::new_uplink_channel();
  SpeechGate gate;
  std::vector<float> capture;
  capture.reserve(48'000);
  std::vector<float> resampled;
  providers::UplinkAudio pcm;
  const std::vector<float> input = speech_tick(0);
  std::atomic<float> level{-100.0f};
  for (auto _ : state) {
    capture_tx.push(input);
    capture.clear();
    const auto regions = capture_rx.read(capture_rx.available());
    capture.insert(capture.end(), regions.first.begin(), regions.first.end());
    capture.insert(capture.end(), regions.second.begin(), regions.second.end());
    capture_rx.consume(regions.size());
    benchmark::DoNotOptimize(gate.process(capture));
    level.store(audio::level_dbfs(capture), std::memory_order_relaxed);
    resampled.clear();
    (void)audio::resampler_process(*up, capture, resampled);
    encode_pcm16(resampled, pcm);
    providers::UplinkAudio bytes = std::exchange(pcm, {});
    pcm.reserve(rate / 50 * 2);
    (void)uplink_tx.try_send(std::move(bytes));
    benchmark::DoNotOptimize(uplink_rx.try_recv());
  }
}
BENCHMARK(BM_PumpTick)->Arg(16000)->Arg(24000)->Unit(benchmark::kMicrosecond);

// --- latency on the real clock ----------------------------------------------

struct Percentiles {
  double p50, p99, max;
};

Percentiles percentiles(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  };
  return {at(0.5), at(0.99), values.back()};
}

// Records when each segment event reaches the sink.
class TimingSink final : public EngineSink {
 public:
  void emit(EngineEvent event) override {
    if (!std::holds_alternative<store::Segment>(event)) return;
    std::lock_guard lock(mutex_);
    arrivals_.push_back(SteadyClock::now());
    cv_.notify_one();
  }
  SteadyClock::time_point wait_next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return taken_ < arrivals_.size(); });
    return arrivals_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SteadyClock::time_point> arrivals_;
  std::size_t taken_ = 0;
};

struct PumpUnderTest {
  PumpUnderTest() {
    side->context.sink = sink;
    rt.spawn(pump(provider, &side->context));
  }
  ~PumpUnderTest() { side->stop.cancel(); }
  static runtime::Async<void> pump(std::shared_ptr<testing::ScriptedProvider> provider, StreamContext* ctx) {
    const providers::SessionRequest request;
    auto session = co_await provider->connect(request);
    PumpInputs inputs{provider->capabilities(), *ctx, std::move(*session), 1, StreamMode{true, true, false}};
    const PumpExit exit = co_await run_stream_pump(std::move(inputs));
    (void)exit;
  }

  std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();
  std::shared_ptr<testing::ScriptedProvider> provider =
      std::make_shared<testing::ScriptedProvider>(ProviderKind::openai);
  std::shared_ptr<testing::ScriptedSession> far = provider->accept_next();
  std::unique_ptr<testing::SideHarness> side = testing::make_side(runtime::system_clock(), {});
  // Last: destroyed first, so that the pump ends before what it borrows.
  runtime::Runtime rt{{.threads = 2, .blocking_threads = 1}};
};

// From a sample written into the capture ring to its audio on the uplink.
// Writes land at random phases of the 20 ms tick.
Percentiles capture_to_uplink(int rounds) {
  PumpUnderTest p;
  std::this_thread::sleep_for(50ms);
  (void)p.far->uplink_buffers();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase_us(0, 20'000);
  const std::vector<float> tick = speech_tick(0);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
    const auto written = SteadyClock::now();
    p.side->capture.push(tick);
    for (;;) {
      if (!p.far->uplink_buffers().empty()) break;
      std::this_thread::sleep_for(20us);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - written).count());
  }
  return percentiles(std::move(ms));
}

// From a provider text event queued on the event channel to the sink.
Percentiles text_to_segment(int rounds) {
  PumpUnderTest p;
  std::this_thread::sleep_for(50ms);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500 + (i * 7919) % 3000));
    const auto sent = SteadyClock::now();
    // A new item each time: the table's 50 ms throttle must not hold it back.
    (void)p.far->play(providers::event::SourceText{Language::en, false, std::nullopt, "item" + std::to_string(i),
                                                   "good morning everyone"});
    const auto arrived = p.sink->wait_next();
    ms.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
  }
  return percentiles(std::move(ms));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const Percentiles up = capture_to_uplink(300);
  std::printf(
      "\ncapture ring -> uplink (real clock, 300 writes at random tick phases): "
      "p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal: at most 21 ms)\n",
      up.p50, up.p99, up.max);
  const Percentiles text = text_to_segment(2000);
  std::printf(
      "provider text event -> sink segment (real clock, 2000 events): "
      "p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 under 1 ms)\n",
      text.p50, text.p99, text.max);
  return 0;
}
