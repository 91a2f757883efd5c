#include "session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace velm::platform::testing {

namespace {

// A bus with no service folders: nothing is started on demand, so the only
// Secret Service on it is the keyring this fixture starts.
void write_bus_config(const std::filesystem::path& file, const std::filesystem::path& socket) {
  std::ofstream out(file);
  out << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy></busconfig>";
}

// Spawns `argv` with the given stdin and stdout descriptors (-1: inherit).
pid_t spawn(std::vector<std::string> argv, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

SessionBusWithKeyring::SessionBusWithKeyring() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velm-keyring-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    failure_ = "mkdtemp failed";
    return;
  }
  folder_ = pattern;
  std::filesystem::create_directories(folder_ / "runtime");
  std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  write_bus_config(folder_ / "bus.conf", folder_ / "bus");
  address_ = "unix:path=" + (folder_ / "bus").string();
  setenv("HOME", folder_.c_str(), 1);
  setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  unsetenv("GNOME_KEYRING_CONTROL");

  // The bus prints its address once it listens: reading that line waits
  // for it without guessing.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  bus_ = spawn({"dbus-daemon", "--config-file=" + (folder_ / "bus.conf").string(), "--nofork", "--print-address=1"},
               -1, ready[1]);
  close(ready[1]);
  char line[512];
  ssize_t got = bus_ > 0 ? read(ready[0], line, sizeof line) : -1;
  close(ready[0]);
  if (got <= 0) {
    failure_ = "dbus-daemon did not start";
    return;
  }

  // The keyring reads its unlock password from standard input until the
  // end: the pipes are close-on-exec so that no child keeps a write end.
  int password[2];
  if (pipe2(password, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password[0], -1);
  close(password[0]);
  const char secret[] = "velm-test-password";
  (void)!write(password[1], secret, sizeof secret - 1);
  close(password[1]);
  if (keyring_ <= 0) {
    failure_ = "gnome-keyring-daemon did not start";
    return;
  }

  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) {
    failure_ = "cannot reach the test bus " + address_;
    return;
  }
  // Waits for the keyring process to claim its name on the bus; the limit
  // only ends a run whose keyring never comes up.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!name_has_owner(bus, "org.freedesktop.secrets") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the keyring daemon's start-up
  }
  if (!name_has_owner(bus, "org.freedesktop.secrets")) failure_ = "the keyring did not claim its bus name";
  g_object_unref(bus);
}

SessionBusWithKeyring::~SessionBusWithKeyring() {
  stop(keyring_);
  stop(bus_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace velm::platform::testing
