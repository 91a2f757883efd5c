// A real window manager (openbox, icewm, ...) on the private display, for
// the tests of how the shell's windows are stacked and decorated. Stopping
// it ends the process and waits for it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace velm::desktop::gtk::testing {

class WindowManager {
 public:
  // Starts `program` on $DISPLAY, with `args` after its own, and returns
  // once it manages the screen (it owns the WM_S0 selection and names itself
  // on the root window).
  static std::expected<std::unique_ptr<WindowManager>, std::string> start(const std::string& program,
                                                                          const std::vector<std::string>& args = {});
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  WindowManager() = default;
  pid_t process_ = -1;
};

}  // namespace velm::desktop::gtk::testing
