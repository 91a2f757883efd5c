// A private PulseAudio daemon for the real layer's tests and benchmarks: its
// own runtime folder and socket, anonymous auth, null sinks, no autospawn,
// never the machine's own server. Plus small helpers: child processes
// (pacat, parec, pactl), a tone writer and a tone finder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velm::platform::testing {

using namespace std::chrono_literals;

// Polls `ready` until it holds or `limit` passes (the limit only fails a hung
// test). The short sleep waits for another process (the daemon, a client).
inline bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);  // the sound server and the layer's threads run in real time
  }
  return true;
}

// A child process; killed and reaped when the handle goes.
class Child {
 public:
  // The child dies with the test process, even when the test crashes.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdout_fd = -1,
        const std::string& stdin_path = {}, const std::string& stderr_path = "/dev/null") {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> merged = env;
    for (char** e = environ; *e != nullptr; ++e) merged.emplace_back(*e);
    std::vector<char*> envp;
    for (const auto& entry : merged) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int in = ::open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = stdout_fd >= 0 ? stdout_fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    if (stdout_fd < 0) ::close(out);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() { kill(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits for a child that ends by itself; its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// 48 kHz mono float samples of a sine.
inline std::vector<float> tone(double frequency, float amplitude, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 48'000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * double(i) / 48'000.0));
  }
  return out;
}

// Level (dBFS RMS) and the share of the window's energy at `frequency`
// (Goertzel); a clean tone has a share near 1.
struct ToneReading {
  double level_dbfs = -100.0;
  double share = 0.0;
};
inline ToneReading read_tone(std::span<const float> window, double frequency) {
  double energy = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 48'000.0);
  for (const float sample : window) {
    energy += double(sample) * sample;
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  if (window.empty() || energy <= 0.0) return {};
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  const double n = double(window.size());
  return {10.0 * std::log10(energy / n), 2.0 * power / (n * energy)};
}
inline bool is_tone(std::span<const float> window, double frequency, double level_dbfs, double tolerance_db = 2.0) {
  const ToneReading reading = read_tone(window, frequency);
  return reading.share > 0.9 && std::abs(reading.level_dbfs - level_dbfs) < tolerance_db;
}
inline double sine_dbfs(float amplitude) { return 20.0 * std::log10(amplitude / std::sqrt(2.0)); }

// Which sound server speaks the pulse protocol: PulseAudio itself, or
// PipeWire with its pulse server and session manager on a session bus of
// their own.
enum class ServerKind { pulseaudio, pipewire };

class PulseDaemon {
 public:
  // `extra` holds further configuration lines (modules) for the daemon.
  explicit PulseDaemon(const std::vector<std::string>& extra = {}, ServerKind kind = ServerKind::pulseaudio)
      : kind_(kind) {
    char pattern[] = "/tmp/velm-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    lines_ = {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
              "load-module module-null-sink sink_name=line sink_properties=device.description=Line"};
    lines_.insert(lines_.end(), extra.begin(), extra.end());
    lines_.insert(lines_.end(), {"set-default-sink speakers", "set-default-source line.monitor"});
    std::ofstream config(dir_ / "daemon.pa");
    config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket() << "\n";
    for (const auto& line : lines_) config << line << "\n";
    config.close();
    start();
  }
  ~PulseDaemon() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // PipeWire's pulse server also puts it in PULSE_RUNTIME_PATH.
  [[nodiscard]] std::string socket() const { return (dir_ / "runtime" / "native").string(); }
  [[nodiscard]] std::string server() const { return "unix:" + socket(); }
  [[nodiscard]] std::vector<std::string> env() const {
    return {"PULSE_SERVER=" + server(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
            "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string(), "HOME=" + dir_.string(),
            "PULSE_STATE_PATH=" + (dir_ / "state").string(), "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "PIPEWIRE_RUNTIME_DIR=" + (dir_ / "runtime").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string()};
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  void start() {
    std::filesystem::remove(socket());
    if (kind_ == ServerKind::pulseaudio) {
      processes_.emplace_back(std::make_unique<Child>(
          std::vector<std::string>{"pulseaudio", "-n", "-F", (dir_ / "daemon.pa").string(), "--exit-idle-time=-1",
                                   "--disallow-exit", "--daemonize=no", "--use-pid-file=no", "--log-target=stderr",
                                   "--disable-shm=no"},
          env(), -1, "", (dir_ / "daemon.log").string()));
    } else {
      start_pipewire();
    }
    if (!wait_until([&] { return pactl({"info"}).has_value(); })) throw std::runtime_error("sound server did not start");
    if (kind_ == ServerKind::pipewire) configure();
  }
  // Stops the server's processes, the last started first.
  void kill() {
    while (!processes_.empty()) processes_.pop_back();
  }

  // Runs pactl against this daemon; its output, or none when it failed.
  [[nodiscard]] std::optional<std::string> pactl(const std::vector<std::string>& args) const {
    std::string command = "pactl";
    for (const auto& arg : args) command += " '" + arg + "'";
    std::string line;
    for (const auto& entry : env()) line += entry + " ";
    FILE* pipe = ::popen((line + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
  }
  // Whether the server lists a device of the kind ("sinks", "sources") by
  // this name.
  [[nodiscard]] bool lists(const std::string& kind, std::string_view name) const {
    const auto listed = pactl({"list", "short", kind});
    return listed && listed->find("\t" + std::string(name) + "\t") != std::string::npos;
  }
  [[nodiscard]] std::string default_of(const char* what) const {
    const auto info = pactl({"info"});
    if (!info) return {};
    const auto at = info->find(what);
    if (at == std::string::npos) return {};
    const auto start = at + std::string_view(what).size();
    return info->substr(start, info->find('\n', start) - start);
  }

  // Plays samples into a sink with pacat until the handle goes.
  [[nodiscard]] std::unique_ptr<Child> play(const std::string& sink, const std::vector<float>& samples) const {
    const auto file = dir_ / ("play-" + sink + std::to_string(++files_) + ".raw");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    return std::make_unique<Child>(
        std::vector<std::string>{"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                 "--channels=1", "--device=" + sink, "--latency-msec=20"},
        env(), -1, file.string());
  }

 private:
  void start_pipewire() {
    const std::string log = (dir_ / "daemon.log").string();
    processes_.emplace_back(std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--address=unix:path=" + (dir_ / "bus").string(),
                                 "--nofork", "--nopidfile"},
        env(), -1, "", log));
    if (!wait_until([&] { return std::filesystem::exists(dir_ / "bus"); })) throw std::runtime_error("no session bus");
    // Its session manager and pulse server connect once, at their start: on
    // a busy machine the daemon may not listen yet.
    processes_.emplace_back(std::make_unique<Child>(std::vector<std::string>{"pipewire"}, env(), -1, "", log));
    if (!wait_until([&] { return accepts(dir_ / "runtime" / "pipewire-0"); })) {
      throw std::runtime_error("pipewire did not start\n" + log_tail());
    }
    for (const char* program : {"wireplumber", "pipewire-pulse"}) {
      processes_.emplace_back(std::make_unique<Child>(std::vector<std::string>{program}, env(), -1, "", log));
    }
  }
  // Whether a program listens on the socket.
  static bool accepts(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
  }
  // The configuration lines through pactl, as PulseAudio reads them.
  void configure() {
    for (const auto& line : lines_) {
      std::vector<std::string> args;
      for (std::size_t at = 0; at < line.size();) {
        const auto end = std::min(line.find(' ', at), line.size());
        args.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      // The session manager makes a loaded device a node a moment later, and
      // takes defaults only once it runs: later still on a busy machine.
      if (!wait_until([&] { return pactl(args).has_value(); })) {
        throw std::runtime_error("the sound server refused: " + line + "\n" + log_tail());
      }
    }
  }

  // The end of the server's log, for a failure's message.
  [[nodiscard]] std::string log_tail() const {
    std::ifstream file(dir_ / "daemon.log");
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  ServerKind kind_;
  std::filesystem::path dir_;
  std::vector<std::string> lines_;                // configuration after the protocol module
  std::vector<std::unique_ptr<Child>> processes_;  // in start order
  mutable int files_ = 0;
};

// Records a source with parec through a pipe; read() returns what came.
// `program`: the application name the recorder gives the server.
class Recorder {
 public:
  Recorder(const PulseDaemon& daemon, const std::string& source, const std::string& program = "parec") {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                 "--device=" + source, "--latency-msec=10", "--client-name=" + program},
        daemon.env(), fds_[1]);
    ::close(fds_[1]);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Recorder() {
    child_.reset();
    ::close(fds_[0]);
  }
  // Appends what arrived to `samples`.
  void read(std::vector<float>& samples) {
    char buffer[16384];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) bytes_.append(buffer, std::size_t(n));
    // Stereo, mixed down here: the servers' own downmix differs by 3 dB.
    const std::size_t frames = bytes_.size() / (2 * sizeof(float));
    if (frames == 0) return;
    std::vector<float> stereo(2 * frames);
    std::memcpy(stereo.data(), bytes_.data(), stereo.size() * sizeof(float));
    for (std::size_t i = 0; i < frames; ++i) samples.push_back((stereo[2 * i] + stereo[2 * i + 1]) * 0.5F);
    bytes_.erase(0, stereo.size() * sizeof(float));
  }
  // True once the last 100 ms that arrived hold the tone.
  bool heard(double frequency, double level_dbfs) {
    read(samples_);
    if (samples_.size() < 4800) return false;
    return is_tone(std::span(samples_).last(4800), frequency, level_dbfs);
  }
  void clear() { samples_.clear(); }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<Child> child_;
  std::string bytes_;  // a frame split across two reads
  std::vector<float> samples_;
};

}  // namespace velm::platform::testing
