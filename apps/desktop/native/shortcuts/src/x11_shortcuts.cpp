/*
 * Grabs key combinations on the X root window and turns their key events into pressed and released
 * calls. One thread runs the event loop and owns the table of grabs; register and unregister calls
 * queue a request, wake that thread through an eventfd and block until it answers. A matching key
 * press is posted to the window thread while its release is taken on the shortcut thread, and a
 * shared Press object keeps the two in order. When no display opens, callers get a layer that
 * refuses every request.
 */
#include "velm/desktop/shortcuts/x11_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "velm/shared-types/log.h"
#include "velm/shared-types/thread_name.h"

namespace velm::desktop::shortcuts {

namespace {

using commands::Shortcut;
using commands::ShortcutState;
namespace modifier = commands::modifier;

spdlog::logger& shortcuts_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::hotkeys");
  return *log;
}

// Caps Lock and Num Lock: a grab is made for each combination of them.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The modifiers that tell shortcuts apart. Masking an event's state with them drops the locks and
// the mouse buttons: Ctrl+Alt with Caps Lock on arrives as 4 + 8 + 2 = 14 and is looked up as 12.
constexpr unsigned kShortcutModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// X's BadAccess code, which a key grab gets when another client already holds the same
// combination.
constexpr std::uint8_t kBadAccess = 10;

unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if ((modifiers & modifier::alt) != 0) mask |= Mod1Mask;
  if ((modifiers & modifier::ctrl) != 0) mask |= ControlMask;
  if ((modifiers & modifier::shift) != 0) mask |= ShiftMask;
  if ((modifiers & modifier::super) != 0) mask |= Mod4Mask;
  return mask;
}

// Letters, digits and function keys are counted up from the first of their run: "M" gives XK_a +
// 12, which is XK_m, and "F5" gives XK_F1 + 4. A lone "F" is caught by the letter test, so the
// last branch asks for two characters. NoSymbol means the name is unknown.
KeySym keysym_of(const std::string& key) {
  static const std::map<std::string, KeySym, std::less<>> kNamed = {
      {"Space", XK_space},       {"Tab", XK_Tab},       {"Enter", XK_Return},      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert},     {"Home", XK_Home},
      {"End", XK_End},           {"PageUp", XK_Prior},  {"PageDown", XK_Next},     {"Up", XK_Up},
      {"Down", XK_Down},         {"Left", XK_Left},     {"Right", XK_Right},       {",", XK_comma},
      {".", XK_period},          {"/", XK_slash},       {";", XK_semicolon},       {"'", XK_apostrophe},
      {"[", XK_bracketleft},     {"]", XK_bracketright}, {"-", XK_minus},          {"=", XK_equal},
      {"`", XK_grave}};
  if (const auto it = kNamed.find(key); it != kNamed.end()) return it->second;
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F') return XK_F1 + (std::atoi(key.c_str() + 1) - 1);
  return NoSymbol;
}

// Key of the grab table, ordered by the defaulted comparison. The modifiers here carry no lock
// bits; those are added only for the calls to the server.
struct Grab {
  KeyCode keycode;
  unsigned modifiers;
  friend auto operator<=>(const Grab&, const Grab&) = default;
};

using Result = std::expected<void, std::string>;

// One press of a shortcut. Its release never overtakes it: a release that
// comes up before the window thread has handled the press is handed on by
// the press, right after it.
class Press {
 public:
  // Keeps its own copy of the shortcut, so the release can still be reported after the shortcut is
  // unregistered.
  explicit Press(Shortcut shortcut) : shortcut_(std::move(shortcut)) {}

  // On the window thread.
  void deliver(const ShortcutHandler& handler) {
    // The flag is set only after this call returns, so a release that comes up meanwhile just
    // leaves its mark and is sent from here. Whichever side takes the lock second sends the
    // release, so it goes out once.
    handler(shortcut_, ShortcutState::pressed);
    std::unique_lock lock(mutex_);
    handled_ = true;
    if (!released_) return;
    lock.unlock();
    handler(shortcut_, ShortcutState::released);
  }

  // On the shortcut thread.
  void release(const ShortcutHandler& handler) {
    // If the posted press never runs, its release is withheld too, and the handler never sees a
    // release alone.
    std::unique_lock lock(mutex_);
    released_ = true;
    if (!handled_) return;
    lock.unlock();
    handler(shortcut_, ShortcutState::released);
  }

 private:
  const Shortcut shortcut_;
  std::mutex mutex_;  // guards the two flags
  bool handled_ = false;
  bool released_ = false;
};

// One request for the shortcut thread, answered through its promise.
struct Request {
  bool grab;
  Shortcut shortcut;
  std::promise<Result> answer;
};

class X11Shortcuts final : public commands::GlobalShortcutLayer {
 public:
  X11Shortcuts(Display* display, ShortcutHandler handler, PostToMain post)
      : display_(display),
        connection_(XGetXCBConnection(display)),
        root_(DefaultRootWindow(display)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        handler_(std::move(handler)),
        post_(std::move(post)) {
    Bool supported = False;
    // Without this a held key arrives as alternating releases and presses, which would look like
    // repeated taps. With it only the presses repeat, and on_key drops those.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    if (supported == False) velm::log::warn(shortcuts_log(), "the X server cannot report held keys once");
    XSelectInput(display_, root_, KeyPressMask | KeyReleaseMask);
    XFlush(display_);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Shortcuts() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    // The thread uses the display and the eventfd until it ends, so both are closed only after the
    // join.
    thread_.join();
    XCloseDisplay(display_);
    close(wake_);
  }

  Result register_shortcut(const Shortcut& shortcut) override { return ask(true, shortcut); }
  Result unregister_shortcut(const Shortcut& shortcut) override { return ask(false, shortcut); }

 private:
  // Must not be called on the shortcut thread, where releases reach the handler: it would wait for
  // an answer only that thread can give.
  Result ask(bool grab, const Shortcut& shortcut) {
    std::future<Result> answer;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::unexpected(std::string("global shortcuts have stopped"));
      requests_.push_back(Request{grab, shortcut, {}});
      // Taken under the lock, because the shortcut thread may move the request out of the queue as
      // soon as the lock is free.
      answer = requests_.back().answer.get_future();
    }
    wake();
    return answer.get();
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void run() {
    velm::set_current_thread_name("velm-shortcuts");
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      if (!serve_requests()) break;
      // After the requests: checking their errors may have queued events.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress || event.type == KeyRelease) on_key(event.xkey);
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Sleeps without a timeout, so Xlib's own queue must be empty by now: events already read
      // from the socket would not wake it. A wake sent before this point is not lost, since the
      // eventfd stays readable until it is read.
      poll(fds, 2, -1);
      std::uint64_t drained = 0;
      (void)!read(wake_, &drained, sizeof drained);
    }
    for (const auto& [grab, shortcut] : grabs_) XUngrabKey(display_, grab.keycode, grab.modifiers, root_);
    XFlush(display_);
  }

  // False once the layer stops.
  bool serve_requests() {
    // Requests and the stop flag are taken under one lock: what was queued before the stop is
    // still answered, and ask refuses what comes later, so no caller is left waiting. The grabs
    // then run without the lock, as they wait for the server.
    std::deque<Request> requests;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      requests.swap(requests_);
      stopping = stopping_;
    }
    for (Request& request : requests) {
      request.answer.set_value(request.grab ? grab(request.shortcut) : ungrab(request.shortcut));
    }
    return !stopping;
  }

  std::optional<Grab> grab_of(const Shortcut& shortcut) const {
    const KeySym keysym = keysym_of(shortcut.key);
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
    if (keycode == 0) return std::nullopt;
    return Grab{keycode, x_modifiers(shortcut.modifiers)};
  }

  Result grab(const Shortcut& shortcut) {
    const auto base = grab_of(shortcut);
    if (!base) return std::unexpected("the key " + shortcut.key + " is not on this keyboard");
    // Checked here because the server lets a client repeat its own grab without an error.
    if (grabs_.contains(*base)) return std::unexpected(std::string("the shortcut is already registered"));
    XFlush(display_);
    std::array<xcb_void_cookie_t, kLockVariants.size()> cookies{};
    for (std::size_t i = 0; i < kLockVariants.size(); ++i) {
      // Checked requests return their errors through the cookie instead of Xlib's error handler,
      // which by default ends the program. All four are sent before the first is checked. Ctrl+Alt
      // is 12, so the variants are 12, 14, 28 and 30.
      cookies[i] = xcb_grab_key_checked(connection_, 1, root_, static_cast<std::uint16_t>(base->modifiers | kLockVariants[i]),
                                        base->keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    std::optional<std::uint8_t> refused;  // the first error's code
    for (xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        if (!refused) refused = error->error_code;
        std::free(error);
      }
    }
    if (refused) {
      // All or nothing: variants that were granted before or after the refused one are given back,
      // and the table stays unchanged.
      ungrab_variants(*base);
      if (*refused == kBadAccess) return std::unexpected(std::string("the shortcut is taken by another program"));
      return std::unexpected("the X server refused the shortcut (error " + std::to_string(*refused) + ")");
    }
    grabs_.emplace(*base, shortcut);
    return {};
  }

  Result ungrab(const Shortcut& shortcut) {
    const auto base = grab_of(shortcut);
    if (!base || grabs_.erase(*base) == 0) return std::unexpected(std::string("the shortcut is not registered"));
    ungrab_variants(*base);
    return {};
  }

  // Releasing a variant that another client holds does nothing to its grab.
  // The round trip makes the release done when the caller hears back, so a
  // program that grabs the key next (or the settings page recording it) is
  // not refused by a release still on its way.
  void ungrab_variants(const Grab& base) {
    for (unsigned lock : kLockVariants) XUngrabKey(display_, base.keycode, base.modifiers | lock, root_);
    XSync(display_, False);
  }

  void on_key(const XKeyEvent& key) {
    const auto code = static_cast<KeyCode>(key.keycode);
    if (key.type == KeyRelease) {
      // Matched by key code alone, since the user may let go of Alt or Ctrl before the key itself.
      const auto down = down_.find(code);
      if (down == down_.end()) return;
      const std::shared_ptr<Press> press = std::move(down->second);
      down_.erase(down);
      press->release(handler_);
      return;
    }
    // Selecting key events on the root window can also bring in keys that are not grabbed; they
    // find no entry here.
    const auto grabbed = grabs_.find(Grab{code, key.state & kShortcutModifiers});
    if (grabbed == grabs_.end() || down_.contains(code)) return;  // a held key repeats its press
    auto press = std::make_shared<Press>(grabbed->second);
    down_.emplace(code, press);
    // The job holds the press and a copy of the handler, not the layer, so it can run after the
    // layer is destroyed.
    post_([press, handler = handler_] { press->deliver(handler); });
  }

  Display* display_;
  xcb_connection_t* connection_;
  Window root_;
  int wake_;
  ShortcutHandler handler_;
  PostToMain post_;
  std::mutex mutex_;  // guards requests_ and stopping_
  std::deque<Request> requests_;
  bool stopping_ = false;
  // Touched only by the shortcut thread:
  std::map<Grab, Shortcut> grabs_;          // base grab (without lock modifiers) to its shortcut
  std::map<KeyCode, std::shared_ptr<Press>> down_;  // pressed shortcuts, until their key comes up
  // Started at the end of the constructor, once the members it uses are set.
  std::thread thread_;
};

// No X display: the desktop cannot give global shortcuts.
class NoShortcuts final : public commands::GlobalShortcutLayer {
 public:
  Result register_shortcut(const Shortcut&) override {
    return std::unexpected(std::string("global shortcuts need an X11 display"));
  }
  Result unregister_shortcut(const Shortcut&) override {
    return std::unexpected(std::string("global shortcuts need an X11 display"));
  }
};

}  // namespace

std::unique_ptr<commands::GlobalShortcutLayer> make_global_shortcuts(const char* display_name, ShortcutHandler handler,
                                                                     PostToMain post_to_main) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) {
    velm::log::warn(shortcuts_log(), "no X11 display: global shortcuts are off");
    return std::make_unique<NoShortcuts>();
  }
  // The layer takes over the connection and closes it in its destructor.
  return std::make_unique<X11Shortcuts>(display, std::move(handler), std::move(post_to_main));
}

}  // namespace velm::desktop::shortcuts
