// A whole session in real time: both sides on the fake audio backend with
// the mock provider, for 60 s (VELM_SESSION_BENCH_SECONDS to change it).
// Prints the process's CPU time as a share of one core; goal under 2 %.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-engine/engine.h"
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

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU share of one core used while `wait` runs.
template <class F>
double cpu_share(F wait) {
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  wait();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  return 100.0 * (cpu_seconds() - cpu_before) / wall;
}

// The fake devices alone, with nothing connected: what the stand-in for the
// system's audio stack costs by itself (four worker threads at 100 Hz).
double fake_devices_share(audio::FakeBackend& backend, int seconds) {
  auto meeting = backend.open_meeting_capture({audio::MeetingTarget::BundleId{"us.zoom.xos"}}, audio::FanOut{});
  auto voice = backend.open_voice_io(audio::FanOut{}, audio::Mixer{});
  auto feed = backend.open_virtual_cable_feed(audio::Mixer{});
  return cpu_share([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
}

}  // namespace

int main() {
  const char* env = std::getenv("VELM_SESSION_BENCH_SECONDS");
  const int seconds = env != nullptr ? std::atoi(env) : 60;
  const auto folder = std::filesystem::temp_directory_path() / ("velm-session-bench-" + std::to_string(::getpid()));
  auto store = store::Store::open(folder / "velmora.db").value();
  runtime::Runtime rt({.threads = 2});
  auto backend = std::make_shared<audio::FakeBackend>();
  const double devices = fake_devices_share(*backend, std::max(seconds / 3, 1));
  engine::EngineConfig config;
  config.allow_mock_provider = true;
  auto eng = engine::Engine::create(rt, config, backend, store,
                                    std::make_shared<NoCredentials>(), std::make_shared<NullSink>());
  engine::StartSessionRequest request;
  request.channels.speak_mode = SpeakMode::continuous;
  auto started = rt.block_on(eng->start_session(request));
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // both sides connected
  const double session = cpu_share([&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });
  const auto view = eng->session_view();
  (void)rt.block_on(eng->stop_session());
  eng->shutdown();
  std::printf("session of %d s, both sides, fake backend, mock provider: %.2f %% of one core (goal < 2 %%); "
              "the fake devices alone: %.2f %%; the program's own share: %.2f %%; them %s, me %s\n",
              seconds, session, devices, session - devices,
              std::string(stream_status_text(view.state.them.status)).c_str(),
              std::string(stream_status_text(view.state.me.status)).c_str());
  std::filesystem::remove_all(folder);
  return 0;
}
