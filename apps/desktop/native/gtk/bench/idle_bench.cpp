// The program at rest against a bare WebKitGTK host showing the same pages:
// each run settles for 10 s, then rests 60 s, signed out on the sign-in page,
// or signed in on the home page with no session. Measured: CPU of the
// process and its page processes, what it costs the private sound server in
// the same 60 s, and memory (PSS) at the end. Runs alternate between the
// two, taking turns at going first.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "account_server.h"
#include "bench_stats.h"
#include "private_display.h"
#include "pulse_daemon.h"
#include "session_bus.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-account/account.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-store/settings_store.h"
#include "velm/velm-store/store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace velm::desktop::bench;
using velm::desktop::gtk::testing::child_processes;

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

// The account backend on loopback: it knows the signed-in user, and the
// program reaches no real one.
std::optional<velm::account::loopback::AccountServer> backend;

// Where the program keeps its database (the keyring's session moved the
// data folder to its own).
std::filesystem::path data_dir() { return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "io.velmora.desktop"; }

// A returning user: the account's token in the keyring, onboarding done.
// Signed out: no token. The program finds either as it starts.
bool prepare_account(bool signed_in) {
  const auto keyring = velm::platform::make_secret_service_keyring();
  if (!signed_in) return keyring->remove(velm::account::kTokenService, velm::account::kTokenUser).has_value();
  if (!keyring->store(velm::account::kTokenService, velm::account::kTokenUser, "bench-token")) return false;
  std::filesystem::create_directories(data_dir());
  auto store = velm::store::Store::open(data_dir() / "velm.db");
  if (!store) return false;
  velm::Settings settings = velm::default_settings();
  settings.onboarding_done = true;
  return velm::store::save_settings(**store, settings).has_value();
}

std::map<std::string, std::vector<Figures>> runs;  // by case and host: "home/program"

void run_case(benchmark::State& state, const std::string& name, bool signed_in) {
  int iteration = 0;
  for (auto _ : state) {
    if (!prepare_account(signed_in)) {
      state.SkipWithError("the account could not be prepared");
      return;
    }
    const bool bare_first = iteration++ % 2 == 0;
    for (const bool bare : {bare_first, !bare_first}) {
      runs[name + (bare ? "/bare" : "/program")].push_back(bare ? run_bare() : run_program());
    }
    // A signed-in program reads the user's profile with the stored token.
    if (signed_in && !backend->next_request("GET", "/api/v1/me", std::chrono::seconds(1))) {
      state.SkipWithError("the program did not sign in");
      return;
    }
  }
}

void BM_Idle_SignInPage(benchmark::State& state) { run_case(state, "sign-in", false); }
void BM_Idle_HomePage(benchmark::State& state) { run_case(state, "home", true); }
BENCHMARK(BM_Idle_SignInPage)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle_HomePage)->Iterations(3)->Unit(benchmark::kSecond);

void report(const std::string& name, const char* page) {
  const std::vector<Figures>& program = runs[name + "/program"];
  const std::vector<Figures>& bare = runs[name + "/bare"];
  std::vector<double> ratios;
  std::vector<double> memory;
  for (std::size_t i = 0; i < std::min(program.size(), bare.size()); ++i) {
    const Figures& ours = program[i];
    std::printf(
        "%s run %zu: program %ld ms (its pages %ld ms) + sound server %ld ms, %ld kB; bare %ld ms + sound server "
        "%ld ms, %ld kB\n",
        name.c_str(), i, ours.cpu_ms, ours.pages_cpu_ms, ours.server_cpu_ms, ours.pss_kb, bare[i].cpu_ms,
        bare[i].server_cpu_ms, bare[i].pss_kb);
    const long bare_cpu = bare[i].cpu_ms + bare[i].server_cpu_ms;
    if (bare_cpu <= 0) continue;
    ratios.push_back(double(ours.cpu_ms + ours.server_cpu_ms) / double(bare_cpu));
    memory.push_back(double(ours.pss_kb) / double(std::max(1L, bare[i].pss_kb)));
  }
  if (ratios.empty()) return;
  const Spread cpu = spread_of(ratios);
  std::printf("at rest 60 s on the %s, program / bare WebKitGTK host: CPU incl. the sound server "
              "min %.2f median %.2f max %.2f; memory median %.2f (goal <= 1.2)\n",
              page, cpu.min, cpu.median, cpu.max, median(memory));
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
  backend.emplace();
  backend->script("GET", "/api/v1/me",
                  velm::account::loopback::Reply::json(200, velm::account::loopback::me_json("user-1", "Ada Lovelace")));
  setenv("VELM_ACCOUNT_ORIGIN", backend->origin().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  const std::string load_before = loadavg();
  benchmark::RunSpecifiedBenchmarks();
  report("sign-in", "sign-in page, signed out");
  report("home", "home page, signed in, no session");
  std::printf("loadavg before: %s; after: %s\n", load_before.c_str(), loadavg().c_str());
  benchmark::Shutdown();
  return 0;
}
