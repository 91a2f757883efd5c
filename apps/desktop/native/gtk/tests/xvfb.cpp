#include "xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace velm::desktop::gtk::testing {
namespace {

std::filesystem::path& folder_path() {
  static std::filesystem::path path;
  return path;
}

void set_folder_env(const char* name, const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  setenv(name, path.c_str(), 1);
}

}  // namespace

const std::filesystem::path& XvfbEnvironment::folder() { return folder_path(); }

void XvfbEnvironment::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velm-gtk-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  folder_path() = dir;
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
  // Web processes may outlive the test by a moment: nothing of theirs may
  // write into the folder as it goes.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // Xvfb writes its display number once it accepts clients: reading that
  // line waits for it.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                   "-screen", "0", "1920x1200x24"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  ASSERT_EQ(spawned, 0) << "Xvfb could not be started";
  pid_ = pid;
  std::string display;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n') display.push_back(c);
  close(ready[0]);
  ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
  setenv("DISPLAY", (":" + display).c_str(), 1);
}

void XvfbEnvironment::TearDown() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_path(), ignored);
}

}  // namespace velm::desktop::gtk::testing
