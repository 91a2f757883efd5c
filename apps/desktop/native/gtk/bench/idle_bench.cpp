// The program at rest against a bare WebKitGTK host showing the same pages:
// each run settles for 10 s, then rests 60 s on the sign-in page. Measured:
// CPU of the process and its page processes, what it costs the private sound
// server in the same 60 s, and memory (PSS) at the end. Runs alternate
// between the two, taking turns at going first.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "private_display.h"
#include "pulse_daemon.h"
#include "session_bus.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velm::desktop::gtk::testing::child_processes;

long cpu_ms_of(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  if (line.empty()) return 0;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

long pss_kb_of(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return 0;
}

// The page processes a process started.
long pages_cpu_ms(pid_t pid) {
  long total = 0;
  for (const pid_t child : child_processes(pid)) total += cpu_ms_of(child);
  return total;
}

long group_pss_kb(pid_t pid) {
  long total = pss_kb_of(pid);
  for (const pid_t child : child_processes(pid)) total += pss_kb_of(child);
  return total;
}

std::string comm_of(pid_t pid) {
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return name;
}

// The private sound server is a child of this process.
pid_t sound_server() {
  for (const pid_t child : child_processes(getpid())) {
    if (comm_of(child) == "pulseaudio") return child;
  }
  return -1;
}

pid_t spawn(std::vector<std::string> argv, int stdout_fd = -1) {
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = -1;
  posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct Figures {
  long cpu_ms = 0;        // the process and its pages over the 60 s
  long pages_cpu_ms = 0;  // of which its pages (the program's runs only)
  long server_cpu_ms = 0;  // the sound server over the same 60 s
  long pss_kb = 0;
};

Figures run_program() {
  const pid_t program = spawn({VELM_DESKTOP_PROGRAM});
  // Settled: the page process is up and 10 s have passed.
  const bool up = velm::platform::testing::wait_until([&] {
    return std::ranges::any_of(child_processes(program), [](pid_t c) { return comm_of(c).starts_with("WebKitWeb"); });
  }, 60s);
  Figures figures;
  if (up) {
    std::this_thread::sleep_for(10s);
    const long self_start = cpu_ms_of(program);
    const long pages_start = pages_cpu_ms(program);
    const long server_start = cpu_ms_of(sound_server());
    std::this_thread::sleep_for(60s);
    const long pages = pages_cpu_ms(program) - pages_start;
    figures = {.cpu_ms = cpu_ms_of(program) - self_start + pages,
               .pages_cpu_ms = pages,
               .server_cpu_ms = cpu_ms_of(sound_server()) - server_start,
               .pss_kb = group_pss_kb(program)};
  }
  kill(program, SIGTERM);
  int status = 0;
  waitpid(program, &status, 0);
  return figures;
}

Figures run_bare() {
  int out[2];
  if (pipe(out) != 0) return {};
  const long server_start = cpu_ms_of(sound_server());
  const pid_t host = spawn({VELM_BENCH_HOST, "bare", "idle"}, out[1]);
  close(out[1]);
  std::string text;
  for (char c = 0; read(out[0], &c, 1) == 1;) text.push_back(c);
  close(out[0]);
  int status = 0;
  waitpid(host, &status, 0);
  // The host settles 10 s before its 60 s; the server's share over the whole
  // run is taken as its 60 s share, which can only flatter the yardstick.
  Figures figures{.server_cpu_ms = cpu_ms_of(sound_server()) - server_start};
  const auto line = text.find("figures:");
  if (line == std::string::npos) return {};
  std::sscanf(text.c_str() + line, "figures: cpu_ms=%ld pss_kb=%ld", &figures.cpu_ms, &figures.pss_kb);
  return figures;
}

std::map<std::string, std::vector<Figures>> runs;

void BM_Idle_SignInPage(benchmark::State& state) {
  int iteration = 0;
  for (auto _ : state) {
    const bool bare_first = iteration++ % 2 == 0;
    for (const bool bare : {bare_first, !bare_first}) runs[bare ? "bare" : "program"].push_back(bare ? run_bare() : run_program());
  }
}
BENCHMARK(BM_Idle_SignInPage)->Iterations(3)->Unit(benchmark::kSecond);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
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
    std::fprintf(stderr, "idle_bench: %s\n", display.error().c_str());
    return 1;
  }
  // The program's keyring and settings live on a bus of their own.
  velm::platform::testing::SessionBusWithKeyring bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "idle_bench: %s\n", bus.failure().c_str());
    return 1;
  }
  velm::platform::testing::PulseDaemon daemon;
  setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  // Nothing listens there: a signed-out program at rest asks the account
  // service nothing, and must not reach a real one.
  setenv("VELM_ACCOUNT_ORIGIN", "http://127.0.0.1:9", 1);
  benchmark::Initialize(&argc, argv);
  const std::string load_before = loadavg();
  benchmark::RunSpecifiedBenchmarks();
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(runs["program"].size(), runs["bare"].size()); ++i) {
    const Figures& ours = runs["program"][i];
    const Figures& bare = runs["bare"][i];
    std::printf(
        "run %zu: program %ld ms (its pages %ld ms) + sound server %ld ms, %ld kB; bare %ld ms + sound server %ld ms, "
        "%ld kB\n",
        i, ours.cpu_ms, ours.pages_cpu_ms, ours.server_cpu_ms, ours.pss_kb, bare.cpu_ms, bare.server_cpu_ms, bare.pss_kb);
    const long bare_cpu = bare.cpu_ms + bare.server_cpu_ms;
    if (bare_cpu > 0) ratios.push_back(double(ours.cpu_ms + ours.server_cpu_ms) / double(bare_cpu));
  }
  if (!ratios.empty()) {
    std::vector<double> memory;
    for (std::size_t i = 0; i < ratios.size(); ++i) {
      memory.push_back(double(runs["program"][i].pss_kb) / double(std::max(1L, runs["bare"][i].pss_kb)));
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("at rest 60 s on the sign-in page, program / bare WebKitGTK host: CPU incl. the sound server "
                "min %.2f median %.2f max %.2f; memory median %.2f (goal <= 1.2)\n",
                ratios.front(), median(ratios), ratios.back(), median(memory));
  }
  std::printf("loadavg before: %s; after: %s\n", load_before.c_str(), loadavg().c_str());
  benchmark::Shutdown();
  return 0;
}
