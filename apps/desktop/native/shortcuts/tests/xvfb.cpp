/*
 * Starts a private Xvfb child process and learns its display number through a pipe. The
 * constructor makes a temporary folder, spawns the server in it and blocks until the number
 * arrives, so a finished object has a display that accepts clients. The destructor stops the child
 * before it removes the folder.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace velm::desktop::testing {

Xvfb::Xvfb() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velm-xvfb-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = pattern;
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe");
  // The pipe's write end keeps its number across the spawn, so it can be named here in plain
  // digits.
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp",
                                   "-screen", "0", "320x240x24"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the parent would hold a writer itself, and the read loop below would never
  // see end of file if Xvfb died early.
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  // A pid of -1, the initial value, would make kill signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace velm::desktop::testing
