// A private X server for the shell's tests and benchmarks: Xvfb on a display
// number it picks itself, with HOME and the XDG folders in a temporary
// folder of its own, set in this process's environment for it and for
// everything it starts. Stopping it ends WebKit's helper processes, the
// server and the folder.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velm::desktop::gtk::testing {

class PrivateDisplay {
 public:
  static std::expected<std::unique_ptr<PrivateDisplay>, std::string> start();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  PrivateDisplay() = default;
  std::filesystem::path folder_;
  pid_t server_ = -1;
};

// The running processes whose parent is `parent`.
std::vector<pid_t> child_processes(pid_t parent);

}  // namespace velm::desktop::gtk::testing
