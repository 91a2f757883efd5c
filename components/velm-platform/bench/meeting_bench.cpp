// The meeting capture against `parec --monitor-stream` on the same app
// stream of a private daemon, in the same run: latency from the app's
// player to the meeting ring (and to parec's output), the CPU of both over
// a span, and one ducking tick over 20 app streams on the scripted world.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "meeting_workers.h"
#include "pulse_daemon.h"
#include "velm/velm-platform/device_backend.h"
#include "velm/velm-platform/fake_world.h"
#include "velm/velm-platform/pulse_world.h"

namespace velm::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Child;
using testing::PulseDaemon;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;  // state .. cmajflt
  double user = 0;
  double system = 0;
  rest >> user >> system;
  return (user + system) / double(::sysconf(_SC_CLK_TCK));
}

std::string loadavg() {
  std::ifstream file("/proc/loadavg");
  std::string line;
  std::getline(file, line);
  return line;
}

// The stand-in meeting app: pacat playing what a pipe gives it.
struct App {
  explicit App(const PulseDaemon& daemon) {
    const auto fifo = daemon.dir() / "app.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    player = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c",
                                 "exec pacat --client-name=MeetingApp --raw --format=float32le --rate=48000 "
                                 "--channels=1 --device=speakers --latency-msec=20 < " + fifo.string()},
        daemon.env());
    input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    feeder = std::thread([this] { feed(); });
  }
  ~App() {
    done = true;
    feeder.join();
    ::close(input);
  }
  // Feeds 10 ms of silence per 10 ms, and 20 ms of 0.5 once asked.
  void feed() {
    std::vector<float> block(480, 0.0F);
    auto next = Clock::now();
    while (!done) {
      const bool loud = pulse.exchange(false);
      std::fill(block.begin(), block.end(), loud ? 0.5F : 0.0F);
      if (loud) sent = Clock::now();
      (void)!::write(input, block.data(), block.size() * sizeof(float));
      next += 10ms;
      std::this_thread::sleep_until(next);  // the player's pace
    }
  }

  std::unique_ptr<Child> player;
  int input = -1;
  std::atomic<bool> done{false};
  std::atomic<bool> pulse{false};
  std::atomic<Clock::time_point> sent{};
  std::thread feeder;
};

std::optional<AppStream> app_stream(DeviceWorld& world) {
  for (const AppStream& stream : world.app_streams(Flow::Render)) {
    if (stream.app_name == "MeetingApp") return stream;
  }
  return std::nullopt;
}

// parec on the same stream, its output read through a pipe.
struct Parec {
  Parec(const PulseDaemon& daemon, const AppStream& stream) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child = std::make_unique<Child>(
        std::vector<std::string>{"parec", "--monitor-stream=" + std::to_string(stream.id), "--raw",
                                 "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=10"},
        daemon.env(), fds[1]);
    ::close(fds[1]);
  }
  ~Parec() {
    child.reset();
    ::close(fds[0]);
  }
  int fds[2] = {-1, -1};
  std::unique_ptr<Child> child;
};

void BM_MeetingCaptureLatency(benchmark::State& state) {
  PulseDaemon daemon;
  App app(daemon);
  auto world = pulse_world_new({.server = daemon.server()});
  if (!world || !testing::wait_until([&] { return app_stream(**world).has_value(); })) {
    return state.SkipWithError("no app stream");
  }
  Parec parec(daemon, *app_stream(**world));
  ::fcntl(parec.fds[0], F_SETFL, O_NONBLOCK);
  auto backend = pulse_audio_backend_new({.server = daemon.server()});
  auto [producer, consumer] = audio::make_sample_ring(48'000 * 4);
  audio::FanOut sink;
  sink.outputs.push_back(std::move(producer));
  auto stream = (*backend)->open_meeting_capture({audio::MeetingTarget::Pid{std::uint32_t(app.player->pid())}},
                                                 std::move(sink));
  if (!stream) return state.SkipWithError("open failed");
  std::vector<float> chunk(48'000);
  std::vector<float> piped(16'384);
  double ours_ms = 0;
  double parec_ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    consumer.pop(chunk);
    while (::read(parec.fds[0], piped.data(), piped.size() * sizeof(float)) > 0) {
    }
    app.pulse = true;
    std::optional<Clock::time_point> ours;
    std::optional<Clock::time_point> theirs;
    const auto start = Clock::now();
    while ((!ours || !theirs) && Clock::now() - start < 2s) {
      const std::size_t n = consumer.pop(chunk);
      // Ours is scaled back to the app's own level while it is turned down.
      if (!ours && std::any_of(chunk.begin(), chunk.begin() + n, [](float s) { return s > 0.25F; })) ours = Clock::now();
      const ssize_t bytes = ::read(parec.fds[0], piped.data(), piped.size() * sizeof(float));
      // parec hears the app after its (turned-down) volume.
      const auto loud = [](float s) { return s > 0.0025F; };
      if (!theirs && bytes > 0 && std::any_of(piped.begin(), piped.begin() + bytes / 4, loud)) theirs = Clock::now();
      std::this_thread::sleep_for(200us);  // polls the ring the capture worker fills
    }
    if (ours && theirs) {
      const auto sent = app.sent.load();
      ours_ms += std::chrono::duration<double, std::milli>(*ours - sent).count();
      parec_ms += std::chrono::duration<double, std::milli>(*theirs - sent).count();
      ++rounds;
    }
    std::this_thread::sleep_for(100ms);  // lets the pulse leave the buffers
  }
  state.counters["velm_ms"] = ours_ms / rounds;
  state.counters["parec_ms"] = parec_ms / rounds;
  state.counters["added_ms"] = (ours_ms - parec_ms) / rounds;
  state.counters["rounds"] = rounds;
  state.SetLabel("load " + loadavg());
}
BENCHMARK(BM_MeetingCaptureLatency)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU of the meeting capture (capture and ducking workers) and of parec
// capturing the same stream, over the same span.
void BM_MeetingCaptureCpu(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  PulseDaemon daemon;
  const auto tone_file = daemon.dir() / "tone.raw";
  const auto samples = testing::tone(1000.0, 0.25F, double(seconds.count()) + 10.0);
  std::ofstream(tone_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  Child player({"pacat", "--client-name=MeetingApp", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                "--device=speakers", "--latency-msec=20"},
               daemon.env(), -1, tone_file.string());
  auto world = pulse_world_new({.server = daemon.server()});
  if (!world || !testing::wait_until([&] { return app_stream(**world).has_value(); })) {
    return state.SkipWithError("no app stream");
  }
  // Without the virtual microphone: the capture alone, as parec does.
  auto backend = std::make_shared<DeviceBackend>(DeviceBackendOptions{.world = *world, .name = "bench"});
  for (auto _ : state) {
    Child parec({"parec", "--monitor-stream=" + std::to_string(app_stream(**world)->id), "--raw",
                 "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=10"},
                daemon.env());
    auto [producer, consumer] = audio::make_sample_ring(48'000 * std::size_t(seconds.count() + 2));
    audio::FanOut sink;
    sink.outputs.push_back(std::move(producer));
    const double before = cpu_seconds();
    const double parec_before = process_cpu_seconds(parec.pid());
    auto stream = backend->open_meeting_capture({audio::MeetingTarget::Pid{std::uint32_t(player.pid())}},
                                                std::move(sink));
    if (!stream) return state.SkipWithError("open failed");
    std::this_thread::sleep_for(seconds);  // the workers and parec run
    (void)(*stream)->stop();
    const double ours = cpu_seconds() - before;
    const double theirs = process_cpu_seconds(parec.pid()) - parec_before;
    state.counters["velm_cpu_ms"] = ours * 1000;
    state.counters["parec_cpu_ms"] = theirs * 1000;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  }
  state.SetLabel("load " + loadavg());
}
BENCHMARK(BM_MeetingCaptureCpu)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One ducking tick (re-check and pass) over 20 streams of the app's tree,
// with the real process table.
void BM_DuckingTick(benchmark::State& state) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto world = std::make_shared<FakeDeviceWorld>(clock);
  const auto root = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t id = 0; id < 20; ++id) {
    world->add_app_stream({.id = id, .flow = Flow::Render, .pid = root, .binary = "app", .app_name = "App",
                           .active = true, .volume = 0.8F, .channels = 2});
  }
  Ledger ledger(std::nullopt);
  Ducker ducker(*world, ledger, process_snapshot, root, std::make_shared<MeetingCells>());
  ducker.pass();
  for (auto _ : state) {
    ducker.recheck();
    ducker.pass();
  }
  ducker.put_back();
  state.counters["streams"] = 20;
  state.SetLabel("load " + loadavg());
}
BENCHMARK(BM_DuckingTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velm::platform

BENCHMARK_MAIN();
