// A small fuzzing driver for harnesses written against libFuzzer's entry
// point. GCC has no libFuzzer, so this one replays corpora (what CTest runs)
// and, with --fuzz, mutates them for a time limit, saving every input that
// crashes, trips a sanitizer or runs too long.
//
//   harness CORPUS_OR_FILE...                  replay every file once
//   harness --fuzz SECONDS --crashes DIR [--seed N] [--max-len BYTES]
//           [--timeout SECONDS] CORPUS_DIR...  mutate the corpus
//
// When the code under test is built with -fsanitize-coverage=trace-pc (the
// build of scripts/fuzz), inputs that reach new code join the working corpus.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// --- coverage -------------------------------------------------------------

// Hit map of the instrumented code: one byte per hashed call site.
constexpr std::size_t kMapSize = 1u << 16;
std::array<std::uint8_t, kMapSize> g_hits{};
std::array<std::uint8_t, kMapSize> g_seen{};

// Compares this run's hits with everything seen so far; true when new.
bool take_new_coverage() {
  bool fresh = false;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (g_hits[i] != 0 && g_seen[i] == 0) {
      g_seen[i] = 1;
      fresh = true;
    }
  }
  g_hits.fill(0);
  return fresh;
}

// --- the input under test, for the crash handlers ---------------------------

const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
std::atomic<bool> g_saving{false};
char g_crash_dir[4096] = {};

// Writes the input under test to DIR/<kind>-<hash>; safe in a signal handler.
void save_current(const char* kind) {
  if (g_crash_dir[0] == 0 || g_current == nullptr || g_saving.exchange(true)) return;
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < g_current_size; ++i) hash = (hash ^ g_current[i]) * 1099511628211ull;
  char path[sizeof g_crash_dir + 64];
  std::size_t n = 0;
  for (const char* p = g_crash_dir; *p != 0; ++p) path[n++] = *p;
  path[n++] = '/';
  for (const char* p = kind; *p != 0; ++p) path[n++] = *p;
  path[n++] = '-';
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(hash >> shift) & 0xf];
  path[n] = 0;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::size_t written = 0;
    while (written < g_current_size) {
      ssize_t r = ::write(fd, g_current + written, g_current_size - written);
      if (r <= 0) break;
      written += static_cast<std::size_t>(r);
    }
    ::close(fd);
  }
  const char note[] = "\nfuzz: input saved to ";
  [[maybe_unused]] auto a = ::write(2, note, sizeof note - 1);
  [[maybe_unused]] auto b = ::write(2, path, n);
  [[maybe_unused]] auto c = ::write(2, "\n", 1);
}

void on_sanitizer_death() { save_current("crash"); }

void on_fatal_signal(int sig) {
  save_current(sig == SIGALRM ? "timeout" : "crash");
  if (sig == SIGALRM) {
    const char note[] = "fuzz: one input ran past the time-out\n";
    [[maybe_unused]] auto r = ::write(2, note, sizeof note - 1);
    ::_exit(70);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_crash_handlers() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(&on_sanitizer_death);
  // The sanitizers own SIGSEGV, SIGBUS and SIGFPE and report them through
  // the death callback; abort (a failed check, an escaped exception) and the
  // time-out alarm come here.
  for (int sig : {SIGABRT, SIGALRM}) ::signal(sig, &on_fatal_signal);
}

int run_one(const Bytes& input) {
  // A copy of exactly the input's size, so that reading past its end is
  // caught by the address sanitizer.
  auto* data = new std::uint8_t[input.empty() ? 1 : input.size()];
  std::copy(input.begin(), input.end(), data);
  g_current = data;
  g_current_size = input.size();
  int result = LLVMFuzzerTestOneInput(data, input.size());
  g_current = nullptr;
  delete[] data;
  return result;
}

// --- corpus -----------------------------------------------------------------

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> corpus_files(const std::vector<std::string>& roots) {
  std::vector<fs::path> files;
  for (const auto& root : roots) {
    if (fs::is_directory(root)) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(root);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

int replay(const std::vector<std::string>& roots) {
  auto files = corpus_files(roots);
  if (files.empty()) {
    std::fprintf(stderr, "fuzz: no corpus files in the given paths\n");
    return 1;
  }
  for (const auto& file : files) {
    std::fprintf(stderr, "fuzz: %s\n", file.c_str());
    run_one(read_file(file));
  }
  std::fprintf(stderr, "fuzz: replayed %zu inputs\n", files.size());
  return 0;
}

// --- mutation ---------------------------------------------------------------

// Bytes and tokens that often matter to text readers; the corpus's own
// quoted strings are added to them.
const std::vector<std::string> kTokens = {
    "null", "true", "false", "0", "-0", "0e999", "1e309", "-1e-400", "18446744073709551616",
    "9223372036854775808", "-9223372036854775809", "1.5", "\"\"", "{}", "[]", "\"\":",
    "\\u0000", "\\ud800", "\\udc00", "\\\"", "\\\\", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff",
    "=", "==", "+", "/", "-", "_",
};
constexpr std::array<std::uint8_t, 18> kBytes = {0x00, 0x01, 0x7f, 0x80, 0xff, '"', '\\', '{', '}',
                                                 '[', ']', ':', ',', ' ', '0', '9', '-', 'e'};

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

  void add_tokens_from(const Bytes& input) {
    // Quoted strings of the seeds: the keys and names the reader looks for.
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] != '"') continue;
      std::size_t end = i + 1;
      while (end < input.size() && input[end] != '"' && end - i < 40) ++end;
      if (end < input.size() && input[end] == '"' && end > i + 1) {
        tokens_.emplace_back(reinterpret_cast<const char*>(&input[i]), end - i + 1);
      }
      i = end;
    }
  }

  void finish_tokens() {
    tokens_.insert(tokens_.end(), kTokens.begin(), kTokens.end());
    std::sort(tokens_.begin(), tokens_.end());
    tokens_.erase(std::unique(tokens_.begin(), tokens_.end()), tokens_.end());
  }

  // One to a few stacked mutations of `input`; `other` is for splices.
  Bytes mutate(Bytes input, const Bytes& other) {
    int rounds = 1 + static_cast<int>(below(4));
    for (int i = 0; i < rounds; ++i) mutate_once(input, other);
    if (input.size() > max_len_) input.resize(max_len_);
    return input;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void insert(Bytes& b, std::size_t at, std::string_view s) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), s.begin(), s.end());
  }

  void mutate_once(Bytes& b, const Bytes& other) {
    switch (below(b.empty() ? 2 : 10)) {
      case 0:  // insert a token
        insert(b, below(b.size() + 1), tokens_[below(tokens_.size())]);
        break;
      case 1:  // insert an interesting byte
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), kBytes[below(kBytes.size())]);
        break;
      case 2:  // flip one bit
        b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 3:  // set an interesting byte
        b[below(b.size())] = kBytes[below(kBytes.size())];
        break;
      case 4: {  // erase a run
        std::size_t at = below(b.size());
        std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 16));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5:  // truncate
        b.resize(below(b.size()));
        break;
      case 6: {  // repeat a run, sometimes many times (sizes that stress the reader)
        std::size_t at = below(b.size());
        std::size_t n = 1 + below(std::min<std::size_t>(b.size() - at, 64));
        std::size_t times = below(32) == 0 ? 1 + below(max_len_ / n / 2 + 1) : 1 + below(8);
        Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        Bytes repeated;
        repeated.reserve(std::min(n * times, max_len_));
        for (std::size_t i = 0; i < times && repeated.size() < max_len_; ++i) {
          repeated.insert(repeated.end(), run.begin(), run.end());
        }
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), repeated.begin(), repeated.end());
        break;
      }
      case 7: {  // splice: a prefix of this input and a suffix of another
        if (other.empty()) break;
        std::size_t keep = below(b.size() + 1);
        std::size_t from = below(other.size());
        b.resize(keep);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 8: {  // copy a run over another place
        std::size_t from = below(b.size());
        std::size_t n = 1 + below(std::min<std::size_t>(b.size() - from, 32));
        std::size_t to = below(b.size() - n + 1);
        std::memmove(&b[to], &b[from], n);
        break;
      }
      default: {  // replace a digit run with a token
        std::size_t at = below(b.size());
        while (at < b.size() && !std::isdigit(b[at])) ++at;
        std::size_t end = at;
        while (end < b.size() && std::isdigit(b[end])) ++end;
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
        insert(b, at, tokens_[below(tokens_.size())]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  std::vector<std::string> tokens_;
};

struct FuzzOptions {
  double seconds = 60;
  std::string crashes = "fuzz-crashes";
  std::uint64_t seed = 0;
  std::size_t max_len = 1 << 20;
  unsigned timeout = 10;
  std::vector<std::string> roots;
};

int fuzz(const FuzzOptions& options) {
  fs::create_directories(options.crashes);
  auto dir = fs::absolute(options.crashes).string();
  if (dir.size() >= sizeof g_crash_dir) return 1;
  std::memcpy(g_crash_dir, dir.c_str(), dir.size() + 1);

  Mutator mutator(options.seed, options.max_len);
  std::vector<Bytes> corpus;
  for (const auto& file : corpus_files(options.roots)) {
    corpus.push_back(read_file(file));
    mutator.add_tokens_from(corpus.back());
    ::alarm(options.timeout);
    run_one(corpus.back());
    ::alarm(0);
    take_new_coverage();
  }
  if (corpus.empty()) corpus.emplace_back();
  mutator.finish_tokens();
  std::size_t seeds = corpus.size();

  std::mt19937_64 pick(options.seed ^ 0x9e3779b97f4a7c15ull);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(options.seconds);
  std::uint64_t runs = 0;
  auto next_report = start + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 64; ++batch) {
      const Bytes& base = corpus[pick() % corpus.size()];
      const Bytes& other = corpus[pick() % corpus.size()];
      Bytes input = mutator.mutate(base, other);
      ::alarm(options.timeout);
      run_one(input);
      ::alarm(0);
      ++runs;
      if (take_new_coverage()) corpus.push_back(std::move(input));
    }
    if (auto now = std::chrono::steady_clock::now(); now >= next_report) {
      std::fprintf(stderr, "fuzz: %llu runs, working corpus %zu (%zu seeds)\n",
                   static_cast<unsigned long long>(runs), corpus.size(), seeds);
      next_report = now + std::chrono::seconds(10);
    }
  }
  std::fprintf(stderr, "fuzz: done, %llu runs, working corpus %zu (%zu seeds), no failure\n",
               static_cast<unsigned long long>(runs), corpus.size(), seeds);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: harness CORPUS_OR_FILE...\n"
               "       harness --fuzz SECONDS --crashes DIR [--seed N] [--max-len BYTES]"
               " [--timeout SECONDS] CORPUS_DIR...\n");
  return 2;
}

}  // namespace

// Coverage hook of GCC's -fsanitize-coverage=trace-pc: one hit per block,
// keyed by the caller's address.
extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  g_hits[(pc ^ (pc >> 16)) & (kMapSize - 1)] = 1;
}

int main(int argc, char** argv) {
  install_crash_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] != "--fuzz") return replay(args);

  FuzzOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--fuzz" && has_value) {
      options.seconds = std::stod(args[++i]);
    } else if (a == "--crashes" && has_value) {
      options.crashes = args[++i];
    } else if (a == "--seed" && has_value) {
      options.seed = std::stoull(args[++i]);
    } else if (a == "--max-len" && has_value) {
      options.max_len = std::stoull(args[++i]);
    } else if (a == "--timeout" && has_value) {
      options.timeout = static_cast<unsigned>(std::stoul(args[++i]));
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      options.roots.push_back(a);
    }
  }
  if (options.roots.empty()) return usage();
  return fuzz(options);
}
