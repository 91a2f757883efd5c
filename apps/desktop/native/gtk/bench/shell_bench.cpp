// The shell against a bare WebKitGTK program showing the same pages from the
// same asset bytes, each run as its own process on a private display:
// start to the main page painted, memory with three pages open, the page
// bridge's round trip and the cost of segment events in three windows.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "private_display.h"

extern char** environ;

namespace {

// The figures one host run printed, by name.
std::map<std::string, double> run_host(const char* mode, const char* probe, const char* pages,
                                       double& wall_seconds) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string host = VELM_BENCH_HOST;
  char* argv[] = {host.data(), const_cast<char*>(mode), const_cast<char*>(probe), const_cast<char*>(pages),
                  nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // The host's log may come first: the figures are on their own line.
  std::string line;
  for (char c = 0; read(out[0], &c, 1) == 1;) {
    if (c != '\n') {
      line.push_back(c);
    } else if (line.starts_with("figures:")) {
      break;
    } else {
      line.clear();
    }
  }
  wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, double> figures;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) figures[word.substr(0, equals)] = std::stod(word.substr(equals + 1));
  }
  return figures;
}

// Medians of every run of each benchmark, for the ratios at the end.
std::map<std::string, std::map<std::string, std::vector<double>>> samples;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `pages` "test-pages" shows the small test pages instead of the front-end.
void run_and_record(benchmark::State& state, const char* mode, const char* probe, const char* pages = nullptr) {
  const std::string key = fmt::format("{}{}/{}", probe, pages != nullptr ? "-test-pages" : "", mode);
  for (auto _ : state) {
    double wall = 0;
    auto figures = run_host(mode, probe, pages, wall);
    if (figures.empty()) {
      state.SkipWithError("the host printed no figures");
      return;
    }
    state.SetIterationTime(wall);
    figures["wall_ms"] = wall * 1000;
    for (const auto& [name, value] : figures) samples[key][name].push_back(value);
  }
  for (const auto& [name, values] : samples[key]) state.counters[name] = median(values);
}

void BM_StartToPaint_Bare(benchmark::State& state) { run_and_record(state, "bare", "paint"); }
void BM_StartToPaint_Shell(benchmark::State& state) { run_and_record(state, "shell", "paint"); }
void BM_ThreePages_Bare(benchmark::State& state) { run_and_record(state, "bare", "memory"); }
void BM_ThreePages_Shell(benchmark::State& state) { run_and_record(state, "shell", "memory"); }
void BM_IpcRoundTrip_Shell(benchmark::State& state) { run_and_record(state, "shell", "ipc"); }
void BM_SegmentEvents_Shell(benchmark::State& state) { run_and_record(state, "shell", "events"); }
// The shell's own share: the same events into pages whose handlers only keep them.
void BM_SegmentEvents_Shell_TestPages(benchmark::State& state) {
  run_and_record(state, "shell", "events", "test-pages");
}

BENCHMARK(BM_StartToPaint_Bare)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToPaint_Shell)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreePages_Bare)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreePages_Shell)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_Shell)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentEvents_Shell)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentEvents_Shell_TestPages)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

double ratio(const std::string& probe, const std::string& figure) {
  const double bare = median(samples[probe + "/bare"][figure]);
  return bare > 0 ? median(samples[probe + "/shell"][figure]) / bare : 0;
}

std::string loadavg() {
  std::ifstream file("/proc/loadavg");
  std::string text;
  std::getline(file, text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  auto display = velm::desktop::gtk::testing::PrivateDisplay::start();
  if (!display) {
    std::fprintf(stderr, "shell_bench: %s\n", display.error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  const std::string load_before = loadavg();
  benchmark::RunSpecifiedBenchmarks();
  // A filtered run prints only the figures it measured.
  std::printf("pages: %s\n", VELM_BENCH_PAGES);
  if (samples.contains("paint/shell") && samples.contains("paint/bare")) {
    std::printf("start to main page painted, shell / bare: wall %.2f, cpu %.2f (goal wall <= 1.2)\n",
                ratio("paint", "wall_ms"), ratio("paint", "cpu_ms"));
  }
  if (samples.contains("memory/shell") && samples.contains("memory/bare")) {
    std::printf("memory (PSS) with three pages, shell / bare: %.2f (goal <= 1.2)\n", ratio("memory", "pss_kb"));
  }
  if (const auto ipc = samples.find("ipc/shell"); ipc != samples.end()) {
    std::printf("page -> program -> page round trip: p50 %.0f us, p99 %.0f us (goal 1000 / 5000)\n",
                median(ipc->second.at("p50_us")), median(ipc->second.at("p99_us")));
  }
  for (const auto& [key, pages] : {std::pair{"events/shell", "the pages above"},
                                   std::pair{"events-test-pages/shell", "the test pages (the shell's share)"}}) {
    const auto events = samples.find(key);
    if (events == samples.end()) continue;
    std::vector<double> busy;
    for (std::size_t i = 0; i < events->second.at("busy_cpu_ms").size(); ++i) {
      busy.push_back(events->second.at("busy_cpu_ms")[i] - events->second.at("idle_cpu_ms")[i]);
    }
    std::printf("50 segment events a second into three windows, %s: %.2f %% of one core over idle (goal < 5)\n",
                pages, median(busy) / 5000.0 * 100);
  }
  std::printf("loadavg before: %s; after: %s\n", load_before.c_str(), loadavg().c_str());
  benchmark::Shutdown();
  return 0;
}
