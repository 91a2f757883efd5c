// The X11 global shortcuts on an X server of the test's own, with keys typed
// through XTest by a second client.
#include "velm/desktop/shortcuts/x11_shortcuts.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "velm/velm-commands/app_handle.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-runtime/clock.h"
#include "velm/velm-runtime/runtime.h"
#include "window_manager.h"
#include "xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velm::desktop::shortcuts {
namespace {

using commands::Shortcut;
using commands::ShortcutState;

struct Seen {
  Shortcut shortcut;
  ShortcutState state;
  std::thread::id thread;
};

// Records shortcut events; presses come through the posted queue, which the
// test thread runs, as the window thread would.
class Recorder {
 public:
  ShortcutHandler handler() {
    return [this](const Shortcut& s, ShortcutState state) {
      std::lock_guard lock(mutex_);
      seen_.push_back({s, state, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }
  PostToMain post() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(job));
      changed_.notify_all();
    };
  }
  // Runs posted jobs on this thread until `count` events were seen.
  std::vector<Seen> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!posted_.empty()) {
        auto job = std::move(posted_.front());
        posted_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
      if (seen_.size() >= count) return seen_;
      changed_.wait(lock, [&] { return !posted_.empty() || seen_.size() >= count; });
    }
  }

 private:
  std::mutex mutex_;  // guards seen_ and posted_
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::deque<std::function<void()>> posted_;
};

// A second X client: types keys and holds grabs of its own.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~OtherClient() { XCloseDisplay(display_); }

  void keys(std::initializer_list<std::pair<KeySym, bool>> strokes) {
    for (const auto& [keysym, down] : strokes) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, 0);
    }
    XSync(display_, False);
  }
  void chord(KeySym key) {
    keys({{XK_Control_L, true}, {XK_Alt_L, true}, {key, true}, {key, false}, {XK_Alt_L, false}, {XK_Control_L, false}});
  }
  // Whether this client can grab `modifiers`+`key` (the X error comes back
  // through XSync).
  bool can_grab(KeySym key, unsigned modifiers = ControlMask | Mod1Mask) {
    refused_ = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused_ = true;
      return 0;
    });
    const KeyCode code = XKeysymToKeycode(display_, key);
    XGrabKey(display_, code, modifiers, DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    const bool granted = !refused_;
    if (granted) XUngrabKey(display_, code, modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
    XSetErrorHandler(previous);
    return granted;
  }
  void hold(KeySym key) {
    XGrabKey(display_, XKeysymToKeycode(display_, key), ControlMask | Mod1Mask, DefaultRootWindow(display_), True,
             GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
  }

 private:
  static inline bool refused_ = false;
  Display* display_;
};

Shortcut ctrl_alt(std::string key) {
  return Shortcut{static_cast<std::uint8_t>(commands::modifier::ctrl | commands::modifier::alt), std::move(key)};
}

class X11ShortcutsTest : public ::testing::Test {
 protected:
  testing::Xvfb xvfb_;
  Recorder recorder_;
  std::unique_ptr<commands::GlobalShortcutLayer> layer_ =
      make_global_shortcuts(xvfb_.display().c_str(), recorder_.handler(), recorder_.post());
  OtherClient other_{xvfb_.display()};
};

TEST_F(X11ShortcutsTest, PressOnTheWindowThreadReleaseOnTheShortcutThreadWhateverTheLocks) {
  ASSERT_TRUE(layer_->register_shortcut(ctrl_alt("M")));
  ASSERT_TRUE(layer_->register_shortcut(ctrl_alt("Q")));  // the marker that ends each round
  // A held key: its press repeats, it comes up once. The release is typed
  // once the window thread has handled the press.
  other_.keys({{XK_Control_L, true}, {XK_Alt_L, true}, {XK_m, true}, {XK_m, true}});
  auto seen = recorder_.wait_for(1);
  other_.keys({{XK_m, false}, {XK_Alt_L, false}, {XK_Control_L, false}});
  other_.chord(XK_q);
  seen = recorder_.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].shortcut, ctrl_alt("M"));
  EXPECT_EQ(seen[0].state, ShortcutState::pressed);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(seen[1].shortcut, ctrl_alt("M"));
  EXPECT_EQ(seen[1].state, ShortcutState::released);
  EXPECT_NE(seen[1].thread, std::this_thread::get_id());
  // A quick tap: the release may come up before the press is handled, and
  // still follows it.
  EXPECT_EQ(seen[2].shortcut, ctrl_alt("Q"));
  EXPECT_EQ(seen[2].state, ShortcutState::pressed);
  EXPECT_EQ(seen[3].state, ShortcutState::released);

  // Caps Lock and Num Lock on: the same shortcut.
  other_.keys({{XK_Caps_Lock, true}, {XK_Caps_Lock, false}, {XK_Num_Lock, true}, {XK_Num_Lock, false}});
  other_.chord(XK_m);
  seen = recorder_.wait_for(6);
  EXPECT_EQ(seen[4].shortcut, ctrl_alt("M"));
  EXPECT_EQ(seen[5].state, ShortcutState::released);
  other_.keys({{XK_Caps_Lock, true}, {XK_Caps_Lock, false}, {XK_Num_Lock, true}, {XK_Num_Lock, false}});

  // Unregistered: no event before the marker's.
  ASSERT_TRUE(layer_->unregister_shortcut(ctrl_alt("M")));
  other_.chord(XK_m);
  other_.chord(XK_q);
  seen = recorder_.wait_for(8);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[6].shortcut, ctrl_alt("Q"));
}

TEST_F(X11ShortcutsTest, AShortcutAnotherProgramHoldsIsTakenAtOnce) {
  other_.hold(XK_t);
  const auto taken = layer_->register_shortcut(ctrl_alt("T"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the shortcut is taken by another program");
  // Nothing of the refused grab stays behind.
  EXPECT_TRUE(layer_->register_shortcut(ctrl_alt("K")));
  EXPECT_FALSE(other_.can_grab(XK_k));
  EXPECT_TRUE(layer_->unregister_shortcut(ctrl_alt("K")));
  EXPECT_TRUE(other_.can_grab(XK_k));
}

// The shell around the real layer, for the suspension that the settings
// page asks for while it records a shortcut.
class ShellWithX11 final : public commands::AppHandle {
 public:
  ShellWithX11(runtime::Runtime& runtime, commands::GlobalShortcutLayer& layer) : runtime_(runtime), layer_(layer) {}
  void focus_main_window(std::optional<std::string>) override {}
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> open_sound_settings(platform::SoundSettingsPage) override { return {}; }
  void request_exit(int) override {}
  void emit_to_all(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, std::move(payload));
  }
  commands::GlobalShortcutLayer& global_shortcuts() override { return layer_; }
  commands::HotkeyState& hotkeys() override { return hotkeys_; }
  commands::TrayLayer& tray() override { return tray_; }
  runtime::Runtime& runtime() override { return runtime_; }
  std::expected<int, std::string> run_virtual_mic_setup() override { return std::unexpected("no sound server here"); }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<std::pair<std::string, std::string>> events_;
  runtime::Runtime& runtime_;
  commands::GlobalShortcutLayer& layer_;
  commands::HotkeyState hotkeys_;
  commands::testing::FakeTray tray_;
};

TEST_F(X11ShortcutsTest, RecordingAShortcutReleasesEveryGrabUntilResumed) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime runtime({.clock = clock});
  auto shell = std::make_shared<ShellWithX11>(runtime, *layer_);
  Hotkeys hotkeys = default_hotkeys();
  commands::apply_hotkeys(*shell, hotkeys);
  EXPECT_FALSE(other_.can_grab(XK_m));  // toggleMic's Ctrl+Alt+M

  commands::set_hotkeys_suspended(shell, true);
  EXPECT_TRUE(other_.can_grab(XK_m));
  other_.chord(XK_m);

  commands::set_hotkeys_suspended(shell, false);
  EXPECT_FALSE(other_.can_grab(XK_m));
  other_.chord(XK_m);
  const auto seen = recorder_.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);  // only the chord typed after the resume
  EXPECT_EQ(seen[0].shortcut, ctrl_alt("M"));
}

// Openbox on the test's display: like GNOME, it opens its window menu with
// Alt+Space, push-to-talk's default.
class UnderOpenbox : public ::testing::Test {
 protected:
  // It takes its key bindings after it has taken the screen, then runs its
  // start-up command, which leaves the marker.
  static std::unique_ptr<gtk::testing::WindowManager> start(const testing::Xvfb& xvfb,
                                                            const std::filesystem::path& marker) {
    setenv("DISPLAY", xvfb.display().c_str(), 1);  // before any thread of the layer runs
    auto started = gtk::testing::WindowManager::start("openbox", {"--startup", "touch " + marker.string()});
    if (!started) ADD_FAILURE() << started.error();
    return started ? std::move(*started) : nullptr;
  }
  ~UnderOpenbox() override { std::filesystem::remove(marker_); }

  testing::Xvfb xvfb_;
  const std::filesystem::path marker_ =
      std::filesystem::temp_directory_path() / ("velm-openbox-started-" + std::to_string(getpid()));
  std::unique_ptr<gtk::testing::WindowManager> manager_ = start(xvfb_, marker_);
  Recorder recorder_;
  std::unique_ptr<commands::GlobalShortcutLayer> layer_ =
      make_global_shortcuts(xvfb_.display().c_str(), recorder_.handler(), recorder_.post());
};

TEST_F(UnderOpenbox, TheDefaultPushToTalkIsReportedAsTaken) {
  ASSERT_NE(manager_, nullptr);
  // The limit only fails a hung test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(marker_) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(std::filesystem::exists(marker_)) << "openbox did not finish its start-up";
  runtime::Runtime runtime({.clock = std::make_shared<runtime::VirtualClock>()});
  auto shell = std::make_shared<ShellWithX11>(runtime, *layer_);
  commands::apply_hotkeys(*shell, default_hotkeys());
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell->events(), (Events{{"hotkeys:refused", R"(["pushToTalk"])"}}));
  // Openbox keeps Alt+Space; the other four are ours.
  OtherClient other(xvfb_.display());
  EXPECT_FALSE(other.can_grab(XK_space, Mod1Mask));
  EXPECT_FALSE(other.can_grab(XK_m));
}

TEST(X11ShortcutsWithoutDisplay, RegistrationFails) {
  Recorder recorder;
  auto layer = make_global_shortcuts("/nonexistent/x11-socket:7", recorder.handler(), recorder.post());
  const auto registered = layer->register_shortcut(ctrl_alt("M"));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "global shortcuts need an X11 display");
}

}  // namespace
}  // namespace velm::desktop::shortcuts
