// The shell against a bare WebKitGTK program showing the same pages from the
// same asset bytes, each run as its own process on a private display:
// start to the main page painted, memory with three pages open, the page
// bridge's round trip and the cost of segment events in three windows.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_stats.h"
#include "private_display.h"

extern char** environ;

namespace {

using namespace velm::desktop::bench;

// The figures one host run printed, by name.
std::map<std::string, double> run_host(const char* mode, const char* probe, double& wall_seconds) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string host = VELM_BENCH_HOST;
  char* argv[] = {host.data(), const_cast<char*>(mode), const_cast<char*>(probe), nullptr};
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

// Every run's figures, by probe and host, for the ratios at the end.
std::map<std::string, std::map<std::string, std::vector<double>>> samples;

bool run_and_record(benchmark::State& state, const char* mode, const char* probe) {
  double wall = 0;
  auto figures = run_host(mode, probe, wall);
  if (figures.empty()) {
    state.SkipWithError("the host printed no figures");
    return false;
  }
  figures["wall_ms"] = wall * 1000;
  for (const auto& [name, value] : figures) samples[fmt::format("{}/{}", probe, mode)][name].push_back(value);
  return true;
}

// Each iteration runs both hosts, taking turns at going first, so that
// neither always meets the quieter machine.
void run_alternated(benchmark::State& state, const char* probe) {
  int iteration = 0;
  for (auto _ : state) {
    const bool bare_first = iteration++ % 2 == 0;
    for (const char* mode : {bare_first ? "bare" : "shell", bare_first ? "shell" : "bare"}) {
      if (!run_and_record(state, mode, probe)) return;
    }
  }
}

void BM_StartToPaint(benchmark::State& state) { run_alternated(state, "paint"); }
void BM_ThreePages(benchmark::State& state) { run_alternated(state, "memory"); }
void BM_SegmentEvents(benchmark::State& state) { run_alternated(state, "events"); }
void BM_IpcRoundTrip_Shell(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_and_record(state, "shell", "ipc")) return;
  }
}

BENCHMARK(BM_StartToPaint)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreePages)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcRoundTrip_Shell)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentEvents)->Iterations(3)->Unit(benchmark::kMillisecond);

// min / median / max of one figure of one host.
std::string spread(const std::string& key, const std::string& figure) {
  const std::vector<double>& values = samples[key][figure];
  if (values.empty()) return "-";
  const Spread s = spread_of(values);
  return fmt::format("{:.0f}/{:.0f}/{:.0f}", s.min, s.median, s.max);
}

double ratio(const std::string& probe, const std::string& figure) {
  const double bare = median(samples[probe + "/bare"][figure]);
  return bare > 0 ? median(samples[probe + "/shell"][figure]) / bare : 0;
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
    std::printf("start to main page painted, shell / bare: wall %.2f, cpu %.2f (goal wall <= 1.2); "
                "cpu ms min/median/max shell %s, bare %s\n",
                ratio("paint", "wall_ms"), ratio("paint", "cpu_ms"), spread("paint/shell", "cpu_ms").c_str(),
                spread("paint/bare", "cpu_ms").c_str());
  }
  if (samples.contains("memory/shell") && samples.contains("memory/bare")) {
    std::printf("memory (PSS) with three pages, shell / bare: %.2f (goal <= 1.2); kB shell %s, bare %s\n",
                ratio("memory", "pss_kb"), spread("memory/shell", "pss_kb").c_str(),
                spread("memory/bare", "pss_kb").c_str());
  }
  if (const auto ipc = samples.find("ipc/shell"); ipc != samples.end()) {
    std::printf("page -> program -> page round trip, single calls on the page's millisecond clock: p50 %.0f us, "
                "p99 %.0f us (goal 1000 / 5000); mean %.0f us\n",
                median(ipc->second.at("p50_us")), median(ipc->second.at("p99_us")), median(ipc->second.at("mean_us")));
  }
  if (samples.contains("events/shell") && samples.contains("events/bare")) {
    // Per run: CPU ms in the 5 s of events, and over the 5 s idle before.
    auto share = [](const char* mode, const char* part) {
      auto& runs = samples[fmt::format("events/{}", mode)];
      std::vector<double> over;
      for (std::size_t i = 0; i < runs.at(fmt::format("busy_{}_ms", part)).size(); ++i) {
        over.push_back(runs.at(fmt::format("busy_{}_ms", part))[i] - runs.at(fmt::format("idle_{}_ms", part))[i]);
      }
      return median(over);
    };
    std::printf("50 segment events a second into three windows (ms of CPU in 5 s, min/median/max):\n");
    for (const char* mode : {"shell", "bare"}) {
      std::printf("  %s: self idle %s busy %s; pages idle %s busy %s\n", mode,
                  spread(fmt::format("events/{}", mode), "idle_self_ms").c_str(),
                  spread(fmt::format("events/{}", mode), "busy_self_ms").c_str(),
                  spread(fmt::format("events/{}", mode), "idle_pages_ms").c_str(),
                  spread(fmt::format("events/{}", mode), "busy_pages_ms").c_str());
    }
    std::printf("  the shell's own process: %.2f %% of one core, %.2f %% over idle (goal <= 2)\n",
                median(samples["events/shell"]["busy_self_ms"]) / 5000.0 * 100, share("shell", "self") / 5000.0 * 100);
    std::printf("  page processes, shell / bare: %.2f; over idle %.2f (goal <= 1.2)\n", ratio("events", "busy_pages_ms"),
                share("bare", "pages") > 0 ? share("shell", "pages") / share("bare", "pages") : 0.0);
  }
  std::printf("loadavg before: %s; after: %s\n", load_before.c_str(), loadavg().c_str());
  benchmark::Shutdown();
  return 0;
}
