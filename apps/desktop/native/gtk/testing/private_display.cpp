#include "private_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velm::desktop::gtk::testing {
namespace {

void set_folder_env(const char* name, const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  setenv(name, path.c_str(), 1);
}

void isolate_environment(const std::filesystem::path& dir) {
  set_folder_env("HOME", dir);
  set_folder_env("XDG_RUNTIME_DIR", dir / "runtime");
  std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  set_folder_env("XDG_DATA_HOME", dir / "data");
  set_folder_env("XDG_CACHE_HOME", dir / "cache");
  set_folder_env("XDG_CONFIG_HOME", dir / "config");
  setenv("XAUTHORITY", (dir / "Xauthority").c_str(), 1);
  // The pages play no media: an empty plug-in path spares a scan of every
  // GStreamer plug-in; and the session has no accessibility bus to look for.
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir.c_str(), 1);
  setenv("GST_PLUGIN_PATH_1_0", dir.c_str(), 1);
  setenv("GST_REGISTRY_1_0", (dir / "gst-registry.bin").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Starts Xvfb writing its display number into `ready`.
pid_t spawn_server(int ready) {
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                   "-screen", "0", "1920x1200x24"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The server ends with its starter, even when that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(ready, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

std::vector<pid_t> child_processes(pid_t parent) {
  const std::string parent_text = std::to_string(parent);
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and brackets.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == parent_text && state != "Z") found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

std::expected<std::unique_ptr<PrivateDisplay>, std::string> PrivateDisplay::start() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velm-gtk-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
  std::unique_ptr<PrivateDisplay> display(new PrivateDisplay);
  display->folder_ = pattern;
  isolate_environment(display->folder_);
  // Xvfb writes its display number once it accepts clients: reading that
  // line waits for it.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  display->server_ = spawn_server(ready[1]);
  close(ready[1]);
  std::string number;
  char c = 0;
  while (display->server_ > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(ready[0]);
  if (number.empty()) return std::unexpected("Xvfb did not start");
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return display;
}

PrivateDisplay::~PrivateDisplay() {
  if (server_ > 0) {
    kill(server_, SIGTERM);
    int status = 0;
    waitpid(server_, &status, 0);
  }
  // WebKit's helper processes (our children) may still write into the
  // folder: they are ended first, and the folder goes once they are gone.
  for (const pid_t child : child_processes(getpid())) kill(child, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!child_processes(getpid()).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // WebKit's helper processes, ending on SIGTERM
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace velm::desktop::gtk::testing
