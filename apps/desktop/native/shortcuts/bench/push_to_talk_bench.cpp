// Push-to-talk latency: from the key press an X client sends (XTest, on an
// X server of our own) to the engine's channel change, through the X11
// shortcut layer, the window thread's queue and the hotkey handling. The
// yardstick is a bare Xlib client that grabs the same key and blocks in
// XNextEvent: what the X server alone costs on this machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../tests/xvfb.h"
#include "velm/desktop/shortcuts/x11_shortcuts.h"
#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-commands/hotkey_control.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-store/store.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace velm;

desktop::testing::Xvfb& server() {
  static desktop::testing::Xvfb xvfb;
  return xvfb;
}

// The typing client: Alt held for the whole run, Space pressed and released.
class Typist {
 public:
  Typist() : display_(XOpenDisplay(server().display().c_str())) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Alt_L), True, 0);
    XSync(display_, False);
  }
  ~Typist() {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_Alt_L), False, 0);
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  void space(bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_space), down ? True : False, 0);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// Percentiles of the timed presses, in microseconds, as counters.
void report(benchmark::State& state, std::vector<double> samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  const auto at = [&](double share) {
    return samples_us[std::min(samples_us.size() - 1, static_cast<std::size_t>(share * samples_us.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples_us.back();
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A bare client's grab of Alt+Space: the event as the X server delivers it.
void BM_BareXGrab(benchmark::State& state) {
  Display* display = XOpenDisplay(server().display().c_str());
  const KeyCode space = XKeysymToKeycode(display, XK_space);
  XGrabKey(display, space, Mod1Mask, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  Typist typist;
  std::vector<double> samples;
  const auto next_of_type = [&](int type) {
    XEvent event;
    do XNextEvent(display, &event);
    while (event.type != type);
  };
  for (auto _ : state) {
    const auto start = Clock::now();
    typist.space(true);
    next_of_type(KeyPress);
    const double us = micros_since(start);
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
    typist.space(false);
    next_of_type(KeyRelease);
  }
  XUngrabKey(display, space, Mod1Mask, DefaultRootWindow(display));
  XCloseDisplay(display);
  report(state, std::move(samples));
}
BENCHMARK(BM_BareXGrab)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The engine's channel state as the windows would hear it.
class ChannelWatch final : public engine::EngineSink {
 public:
  void emit(engine::EngineEvent event) override {
    const auto* snapshot = std::get_if<engine::SessionSnapshot>(&event);
    if (snapshot == nullptr) return;
    std::lock_guard lock(mutex_);
    pressed_ = snapshot->channels.push_to_talk_pressed;
    changed_.notify_all();
  }
  // False when the change did not come within `limit` (a lost key event).
  bool wait_for(bool pressed, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pressed_ == pressed; });
  }

 private:
  std::mutex mutex_;  // guards pressed_
  std::condition_variable changed_;
  bool pressed_ = false;
};

class NoCredentials final : public engine::ProviderCredentialSource {
 public:
  std::optional<providers::ProviderCredentials> credentials(ProviderKind) override { return std::nullopt; }
  std::expected<void, std::string> save(ProviderKind, std::string_view, std::string_view) override {
    return std::unexpected(std::string("none"));
  }
};

// The window thread: runs what the shortcut layer posts, in order.
class WindowThread {
 public:
  WindowThread() : thread_([this] { run(); }) {}
  ~WindowThread() {
    post({});
    thread_.join();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      if (!job) return;  // the end
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

void BM_PushToTalk(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("velm-ptt-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  {
    runtime::Runtime rt;
    auto watch = std::make_shared<ChannelWatch>();
    auto engine = engine::Engine::create(rt, engine::EngineConfig{}, std::make_shared<audio::FakeBackend>(),
                                         store::Store::open(folder / "velm.db").value(),
                                         std::make_shared<NoCredentials>(), watch);
    auto app = std::make_shared<commands::testing::FakeApp>(rt);
    app->managed().manage(engine);
    (void)commands::apply_hotkeys(*app, Hotkeys{});  // push-to-talk on Alt+Space
    WindowThread window;
    auto layer = desktop::shortcuts::make_global_shortcuts(
        server().display().c_str(),
        [app](const commands::Shortcut& shortcut, commands::ShortcutState pressed) {
          commands::handle_shortcut_event(app, shortcut, pressed);
        },
        [&window](std::function<void()> job) { window.post(std::move(job)); });
    if (!layer->register_shortcut(*commands::parse_shortcut(Hotkeys{}.push_to_talk))) {
      state.SkipWithError("Alt+Space could not be grabbed");
      return;
    }
    Typist typist;
    std::vector<double> samples;
    for (auto _ : state) {
      const auto start = Clock::now();
      typist.space(true);
      const bool on = watch->wait_for(true);
      const double us = micros_since(start);
      samples.push_back(us);
      state.SetIterationTime(us / 1e6);
      typist.space(false);
      if (!on || !watch->wait_for(false)) {
        state.SkipWithError("a push-to-talk change did not arrive");
        break;
      }
    }
    report(state, std::move(samples));
    engine->shutdown();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PushToTalk)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
