#include "window_manager.h"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace velm::desktop::gtk::testing {
namespace {

// The window a running window manager names on the root window, checked
// against the one it names on itself (a stale property names a gone one),
// once it intercepts the requests to map the root's children.
bool manages_screen(Display* display) {
  const Window root = DefaultRootWindow(display);
  if (XGetSelectionOwner(display, XInternAtom(display, "WM_S0", False)) == None) return false;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, root, &attributes) == 0 ||
      (attributes.all_event_masks & SubstructureRedirectMask) == 0) {
    return false;
  }
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto window_in = [&](Window holder) -> Window {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(display, holder, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &left, &data) ==
            Success &&
        data != nullptr && count == 1) {
      found = *reinterpret_cast<Window*>(data);
    }
    if (data != nullptr) XFree(data);
    return found;
  };
  XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window named = window_in(root);
  const bool ok = named != None && window_in(named) == named;
  XSync(display, False);
  XSetErrorHandler(previous);
  return ok;
}

}  // namespace

std::expected<std::unique_ptr<WindowManager>, std::string> WindowManager::start(const std::string& program,
                                                                               const std::vector<std::string>& args) {
  std::unique_ptr<WindowManager> manager(new WindowManager);
  const pid_t parent = getpid();
  manager->process_ = fork();
  if (manager->process_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    if (program == "openbox") argv.push_back(const_cast<char*>("--sm-disable"));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (manager->process_ < 0) return std::unexpected("fork failed");
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::unexpected("cannot open the display");
  // The manager announces itself by properties of the root window: each
  // change of them wakes the wait below. The limit only fails a hung test.
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool running = false;
  while (!(running = manages_screen(display)) && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(manager->process_, &status, WNOHANG) != 0) {
      manager->process_ = -1;  // it ended (or is not ours to wait for)
      break;
    }
    // Wakes early on a property change; the timeout only looks again
    // whether the manager has ended.
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    if (XPending(display) == 0) poll(&connection, 1, 200);
    for (XEvent event; XPending(display) > 0;) XNextEvent(display, &event);
  }
  XCloseDisplay(display);
  if (!running) return std::unexpected(program + " did not take the screen");
  return manager;
}

WindowManager::~WindowManager() {
  if (process_ <= 0) return;
  kill(process_, SIGTERM);
  int status = 0;
  waitpid(process_, &status, 0);
}

}  // namespace velm::desktop::gtk::testing
