// The platform path against a bare libpulse client on a private daemon, in
// the same process: latency from a sink to the voice-input ring (and the
// yardstick's record callback), and the CPU of voice input + output + feed
// (both sides play a tone made beforehand; runs alternate which goes first).
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "pulse_daemon.h"
#include "velm/velm-platform/device_backend.h"
#include "velm/velm-platform/pulse_world.h"

namespace velm::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string loadavg() {
  std::ifstream file("/proc/loadavg");
  std::string line;
  std::getline(file, line);
  return line;
}

// A bare libpulse client: one threaded loop and plain streams whose callbacks
// do the work directly (the yardstick).
class BareClient {
 public:
  // `tone`: what its playback streams play, prepared beforehand (none: silence).
  explicit BareClient(const std::string& server, const std::vector<float>* tone = nullptr) : tone_(tone) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bare");
    pa_context_set_state_callback(context_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }, loop_);
    pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_unlock(loop_);
  }
  ~BareClient() {
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream* stream : streams_) {
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // A playback stream filled with the tone (or silence that a later pulse()
  // call interrupts).
  void play(const std::string& sink) { connect(sink, true); }
  void record(const std::string& source) { connect(source, false); }
  // Writes 20 ms of 0.5 into the first playback stream now.
  void pulse() {
    pa_threaded_mainloop_lock(loop_);
    std::vector<float> burst(960, 0.5F);
    pa_stream_write(streams_.front(), burst.data(), burst.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    pa_threaded_mainloop_unlock(loop_);
  }
  // When the record callback first saw a sample above 0.25 since reset.
  std::atomic<std::int64_t> seen_ns{0};
  std::atomic<std::uint64_t> samples{0};

 private:
  void connect(const std::string& device, bool playback) {
    pa_threaded_mainloop_lock(loop_);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 1};
    pa_stream* stream = pa_stream_new(context_, "bare", &spec, nullptr);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    // The same buffering as the platform's streams.
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 20 * 192, static_cast<std::uint32_t>(-1), 10 * 192,
                        10 * 192};
    if (playback) {
      pa_stream_set_write_callback(stream, &BareClient::on_write, this);
      pa_stream_connect_playback(stream, device.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(stream, &BareClient::on_read, this);
      pa_stream_connect_record(stream, device.c_str(), &attr, flags);
    }
    streams_.push_back(stream);
    pa_threaded_mainloop_unlock(loop_);
  }
  static void on_write(pa_stream* stream, std::size_t bytes, void* self) {
    auto* client = static_cast<BareClient*>(self);
    void* data = nullptr;
    if (pa_stream_begin_write(stream, &data, &bytes) < 0) return;
    auto* samples = static_cast<float*>(data);
    const std::vector<float>* tone = client->tone_;
    for (std::size_t i = 0; i < bytes / sizeof(float); ++i) {
      samples[i] = tone != nullptr ? (*tone)[client->phase_++ % tone->size()] : 0.0F;
    }
    pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }
  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* client = static_cast<BareClient*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      if (data != nullptr) {
        const auto* samples = static_cast<const float*>(data);
        std::memcpy(client->copy_.data(), data, std::min(bytes, client->copy_.size() * sizeof(float)));
        for (std::size_t i = 0; i < bytes / sizeof(float); ++i) {
          if (samples[i] > 0.25F && client->seen_ns == 0) {
            client->seen_ns = Clock::now().time_since_epoch().count();
          }
        }
      }
      client->samples += bytes / sizeof(float);
      pa_stream_drop(stream);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<pa_stream*> streams_;
  const std::vector<float>* tone_;  // what playback plays; none: silence
  std::uint64_t phase_ = 0;         // next sample of the tone
  std::vector<float> copy_ = std::vector<float>(48'000);
};

audio::Mixer tone_mixer(double seconds) {
  auto [producer, consumer] = audio::make_sample_ring(std::size_t(seconds * 48'000) + 48'000);
  producer.push(testing::tone(440.0, 0.25F, seconds));
  audio::Mixer mixer;
  mixer.sources.emplace_back(std::move(consumer), std::make_shared<audio::SharedGain>(1.0F));
  return mixer;
}

// Latency from a pulse written into "line" to its first sample seen, through
// our voice input (ring) and through the bare record callback; on PulseAudio
// (argument 0) and on PipeWire's pulse server (argument 1).
void BM_SinkToMicrophoneLatency(benchmark::State& state) {
  const auto kind = state.range(0) == 0 ? testing::ServerKind::pulseaudio : testing::ServerKind::pipewire;
  testing::PulseDaemon daemon({}, kind);
  auto backend = pulse_audio_backend_new({.server = daemon.server()});
  if (!backend) return state.SkipWithError("no backend");
  BareClient writer(daemon.server());
  writer.play("line");
  BareClient yardstick(daemon.server());
  yardstick.record("line.monitor");
  auto [producer, consumer] = audio::make_sample_ring(48'000 * 4);
  audio::FanOut fan_out;
  fan_out.outputs.push_back(std::move(producer));
  auto stream = (*backend)->open_voice_io(std::move(fan_out), tone_mixer(1.0));
  if (!stream) return state.SkipWithError("open failed");
  std::vector<float> chunk(48'000);
  double ours_ms = 0;
  double bare_ms = 0;
  int rounds = 0;  // rounds in which both saw the pulse
  for (auto _ : state) {
    consumer.pop(chunk);
    yardstick.seen_ns = 0;
    const auto start = Clock::now();
    writer.pulse();
    std::optional<Clock::time_point> ours;
    while ((!ours || yardstick.seen_ns == 0) && Clock::now() - start < 2s) {
      const std::size_t n = consumer.pop(chunk);
      if (!ours && std::any_of(chunk.begin(), chunk.begin() + n, [](float s) { return s > 0.25F; })) ours = Clock::now();
      std::this_thread::sleep_for(200us);  // polls the ring the voice input worker fills
    }
    if (ours && yardstick.seen_ns != 0) {
      ours_ms += std::chrono::duration<double, std::milli>(*ours - start).count();
      bare_ms += double(yardstick.seen_ns - start.time_since_epoch().count()) / 1e6;
      ++rounds;
    }
    std::this_thread::sleep_for(100ms);  // lets the pulse leave the devices' buffers
  }
  state.counters["velm_ms"] = ours_ms / rounds;
  state.counters["bare_ms"] = bare_ms / rounds;
  state.counters["added_ms"] = (ours_ms - bare_ms) / rounds;
  state.counters["rounds"] = rounds;
  state.SetLabel("load " + loadavg());
}
BENCHMARK(BM_SinkToMicrophoneLatency)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU of our voice input + output + feed over a span, measured by getrusage
// in this process from the open to the stop.
double ours_cpu_seconds(audio::AudioBackend& backend, double seconds) {
  // The tones are made before the clock starts: the yardstick plays a
  // prepared tone too.
  audio::Mixer voice_tone = tone_mixer(seconds + 1);
  audio::Mixer feed_tone = tone_mixer(seconds + 1);
  auto [producer, consumer] = audio::make_sample_ring(std::size_t(seconds + 2) * 48'000);
  audio::FanOut fan_out;
  fan_out.outputs.push_back(std::move(producer));
  const double before = cpu_seconds();
  auto voice = backend.open_voice_io(std::move(fan_out), std::move(voice_tone));
  auto feed = backend.open_virtual_cable_feed(std::move(feed_tone));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the workers run
  if (voice) (void)(*voice)->stop();
  if (feed) (void)(*feed)->stop();
  return cpu_seconds() - before;
}

// The same three streams on a bare client, from its connection to its end.
double bare_cpu_seconds(const std::string& server, double seconds, const std::vector<float>& tone) {
  const double before = cpu_seconds();
  {
    BareClient client(server, &tone);
    client.record("line.monitor");
    client.play("speakers");
    client.play(std::string(kFeedSinkId));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // the client's loop runs
  }
  return cpu_seconds() - before;
}

// Ours against the bare client in three runs that alternate which side goes
// first (a loaded machine drifts); the ratio of each run, and their min,
// median and max.
void BM_ThreeStreamsCpu(benchmark::State& state) {
  const double seconds = double(state.range(0));
  testing::PulseDaemon daemon;
  auto backend = pulse_audio_backend_new({.server = daemon.server()});
  if (!backend) return state.SkipWithError("no backend");
  const std::vector<float> tone = testing::tone(440.0, 0.25F, 1.0);
  for (auto _ : state) {
    std::vector<double> ratios;
    for (int run = 0; run < 3; ++run) {
      const std::string load = loadavg();
      double ours = 0;
      double bare = 0;
      if (run % 2 == 0) {
        ours = ours_cpu_seconds(**backend, seconds);
        bare = bare_cpu_seconds(daemon.server(), seconds, tone);
      } else {
        bare = bare_cpu_seconds(daemon.server(), seconds, tone);
        ours = ours_cpu_seconds(**backend, seconds);
      }
      ratios.push_back(bare > 0 ? ours / bare : 0);
      std::printf("run %d (%s first): velm %.1f ms, bare %.1f ms, ratio %.2f; load %s\n", run + 1,
                  run % 2 == 0 ? "ours" : "bare", ours * 1000, bare * 1000, ratios.back(), load.c_str());
    }
    std::ranges::sort(ratios);
    state.counters["ratio_min"] = ratios[0];
    state.counters["ratio_median"] = ratios[1];
    state.counters["ratio_max"] = ratios[2];
  }
  state.SetLabel("load " + loadavg());
}
BENCHMARK(BM_ThreeStreamsCpu)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velm::platform

BENCHMARK_MAIN();
