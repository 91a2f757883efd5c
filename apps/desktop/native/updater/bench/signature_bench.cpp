// Checking the signature of a 50 MB package: ours (read the file, then the
// minisign check with libsodium) against `minisign -V` on the same file.
// Both report CPU time (ours: this process; minisign: its child process),
// and the ratio is printed at the end.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "velm/desktop/updater/minisign.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Files {
  fs::path folder;
  fs::path package;
  fs::path public_key;
  fs::path signature;
};

// Reads the whole file into `data` (sized once, as the download's buffer is).
void read_into(const fs::path& path, std::string& data) {
  // A later call with the same string and file size keeps the storage already there, so a timed
  // read allocates nothing new.
  data.resize(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read(const fs::path& path) {
  std::string data;
  read_into(path, data);
  return data;
}

// Builds the package, key pair and signature on the first call and hands the same set to later
// ones; both benchmarks therefore work on identical files. Any setup step that fails aborts the
// program.
const Files& files() {
  static const Files made = [] {
    std::string pattern = (fs::temp_directory_path() / "velm-sigbench-XXXXXX").string();
    // mkdtemp writes the real folder name over the X's in `pattern`, so the paths below must be
    // built after it.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Files f{pattern, fs::path(pattern) / "package.tar.gz", fs::path(pattern) / "key.pub",
            fs::path(pattern) / "package.tar.gz.minisig"};
    {
      // The inner scope closes the stream, so all bytes are in the file before minisign signs it.
      std::ofstream out(f.package, std::ios::binary);
      std::string block(1 << 20, '\0');
      // A xor-shift generator with a fixed start gives the same bytes on each run. The start must
      // not be zero, since zero shifted and xored stays zero. `x` carries over from block to
      // block, so the 50 blocks of 1,048,576 bytes differ.
      std::uint32_t x = 2463534242u;
      for (int mb = 0; mb < 50; ++mb) {
        for (char& c : block) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // -W makes a key without a password, so neither command stops to ask for one.
    const std::string keys = "minisign -G -W -f -p '" + f.public_key.string() + "' -s '" + pattern + "/key.sec' >/dev/null";
    // With no output path given, minisign writes next to the package with ".minisig" added, which
    // is the path in `f.signature`. The comment must hold the version that BM_VerifyOurs passes,
    // or the check fails.
    const std::string sign = "minisign -S -s '" + pattern + "/key.sec' -m '" + f.package.string() +
                             "' -t 'velm 0.2.0' >/dev/null";
    if (std::system(keys.c_str()) != 0 || std::system(sign.c_str()) != 0) std::abort();
    return f;
  }();
  return made;
}

// User plus system time so far, for this process or for its children that have been waited for.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ours_cpu = 0;
double theirs_cpu = 0;
std::int64_t ours_runs = 0;
std::int64_t theirs_runs = 0;

void BM_VerifyOurs(benchmark::State& state) {
  const Files& f = files();
  const auto key = velm::desktop::updater::read_minisign_public_key(read(f.public_key));
  const std::string signature = read(f.signature);
  std::string package;
  // Sizes the buffer and brings the file into the page cache before timing starts.
  read_into(f.package, package);
  for (auto _ : state) {
    const double before = cpu_seconds(RUSAGE_SELF);
    read_into(f.package, package);
    const auto verified = velm::desktop::updater::verify_minisign(*key, package, signature, "0.2.0");
    if (!verified) state.SkipWithError(verified.error().c_str());
    const double spent = cpu_seconds(RUSAGE_SELF) - before;
    state.SetIterationTime(spent);
    ours_cpu += spent;
    ++ours_runs;
  }
}
// Manual time makes the library report the CPU seconds set in the loop instead of the wall clock.
BENCHMARK(BM_VerifyOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MinisignV(benchmark::State& state) {
  const Files& f = files();
  std::string program = "minisign", verify = "-Vq", p = "-p", m = "-m";
  std::string key = f.public_key.string(), package = f.package.string();
  char* argv[] = {program.data(), verify.data(), p.data(), key.data(), m.data(), package.data(), nullptr};
  for (auto _ : state) {
    // Children made by files() are already in this reading, so they cancel out in the difference.
    // The second reading must follow waitpid, because a child counts only once it has been waited
    // for.
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "minisign", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("minisign -V failed");
    }
    const double spent = cpu_seconds(RUSAGE_CHILDREN) - before;
    state.SetIterationTime(spent);
    theirs_cpu += spent;
    ++theirs_runs;
  }
}
BENCHMARK(BM_MinisignV)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter on the command line can leave one benchmark out; without this test its average would
  // divide by zero.
  if (ours_runs > 0 && theirs_runs > 0) {
    const double ours = ours_cpu / static_cast<double>(ours_runs);
    const double theirs = theirs_cpu / static_cast<double>(theirs_runs);
    // A ratio under 1 means ours used less CPU: 60 ms against 80 ms prints 0.75.
    std::printf("signature check of 50 MB: ours %.1f ms, minisign -V %.1f ms CPU, ratio %.2f\n", ours * 1e3,
                theirs * 1e3, ours / theirs);
  }
  std::error_code ec;
  fs::remove_all(files().folder, ec);
  return 0;
}
