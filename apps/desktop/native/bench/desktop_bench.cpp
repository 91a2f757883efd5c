// The program's own share of a page call and of a window event, without
// the window system: the bridge (origin and capability checks, reply
// wrapping) against calling the dispatcher directly, and the event sink
// against writing the payload alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "velm/desktop/bridge.h"
#include "velm/desktop/shell_app.h"
#include "velm/desktop/ui_sink.h"
#include "velm/velm-commands/dispatcher.h"
#include "velm/velm-commands/updater.h"
#include "velm/velm-platform/opener.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::desktop {
namespace {

// A shell with no windows that only counts what it is asked to send, so
// that the benchmark measures the program's side alone.
class CountingShell final : public Shell {
 public:
  // The setters drop what they are given, so this shell never calls back into the program.
  // BM_PageCall therefore calls the bridge's handler itself.
  void set_ipc_handler(std::function<void(PageCall)>) override {}
  void set_page_source(std::function<std::optional<PageResponse>(std::string_view)>) override {}
  void set_exit_request_handler(std::function<bool(const ExitRequest&)>) override {}
  void set_exit_handler(std::function<void()>) override {}
  void set_close_request_handler(std::function<bool(std::string_view)>) override {}
  void set_ui_language_source(std::function<std::string()>) override {}
  int run(std::move_only_function<void()>) override { return 0; }
  void request_exit(int) override {}
  // The task runs inside the call and has finished when post returns. Posted work is thus timed
  // with the iteration that posted it, and needs no event loop.
  bool post(std::move_only_function<void()> task) override {
    task();
    return true;
  }
  bool on_ui_thread() const override { return true; }
  WindowResult create_window(const WindowConfig&) override { return {}; }
  // True for whatever label is asked, so a caller that checks first goes on as if the window were
  // open.
  bool has_window(std::string_view) const override { return true; }
  WindowResult show(std::string_view) override { return {}; }
  WindowResult hide(std::string_view) override { return {}; }
  WindowResult unminimize(std::string_view) override { return {}; }
  WindowResult focus(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_visible(std::string_view) const override { return true; }
  std::expected<bool, std::string> is_minimized(std::string_view) const override { return false; }
  // Window and event name are ignored; just the payload's size is added. The counter is a plain
  // integer, so emit must stay on one thread.
  WindowResult emit(std::optional<std::string_view>, std::string_view, std::string_view payload) override {
    bytes += payload.size();
    return {};
  }
  std::expected<PhysicalSize, std::string> inner_size(std::string_view) const override { return PhysicalSize{1, 1}; }
  std::expected<PhysicalSize, std::string> outer_size(std::string_view) const override { return PhysicalSize{1, 1}; }
  std::expected<double, std::string> scale_factor(std::string_view) const override { return 1.0; }
  WindowResult set_size(std::string_view, LogicalSize) override { return {}; }
  WindowResult set_position(std::string_view, LogicalPoint) override { return {}; }
  WindowResult set_always_on_top(std::string_view, bool) override { return {}; }
  std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view) const override {
    return std::nullopt;
  }
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override { return std::nullopt; }
  std::expected<std::vector<Monitor>, std::string> monitors() const override { return std::vector<Monitor>{}; }

  std::size_t bytes = 0;
};

// ShellAppParts takes these two by address. At namespace scope they outlive each Calls a benchmark
// builds.
UnavailableShortcuts no_shortcuts;
UnavailableTray no_tray;

// The dispatcher behind the bridge, on an in-place command that needs only
// the updater's state.
struct Calls {
  // The body runs after the member initializers below, so app and dispatcher already exist. The
  // state has to be managed before the first get_update_state call.
  Calls() {
    app->managed().manage(std::make_shared<commands::UpdaterState>());
    handler = make_ipc_handler(dispatcher);
  }
  // Member order matters: app takes the addresses of shell and rt, and dispatcher takes app.
  // Destruction runs in reverse, so shell and rt go last.
  CountingShell shell;
  runtime::Runtime rt{{.threads = 1, .blocking_threads = 1}};
  std::shared_ptr<ShellApp> app = std::make_shared<ShellApp>(
      ShellAppParts{&shell, &rt, std::make_shared<platform::RecordingOpener>(), &no_shortcuts, &no_tray});
  std::shared_ptr<commands::Dispatcher> dispatcher = std::make_shared<commands::Dispatcher>(app);
  std::function<void(PageCall)> handler;
};

void BM_PageCall(benchmark::State& state) {
  Calls calls;
  std::size_t answered = 0;
  std::vector<double> micros;
  // Room for 65,536 samples is taken before the loop, so that no reallocation falls inside a timed
  // iteration.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The reply adds to a local by reference, which relies on the command answering in place. A
    // failed reply adds nothing.
    calls.handler(PageCall{"main", "velm://localhost/index.html", "get_update_state", "{}",
                           [&](bool ok, std::string json) { answered += ok ? json.size() : 0; }});
    // Once the reserved room is full, later calls still run but are no longer sampled. The
    // sample's clock is read before push_back stores it.
    if (micros.size() < micros.capacity()) {
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  benchmark::DoNotOptimize(answered);
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // With 1,000 sorted samples these are indexes 500 and 990; with 65,536 they are 32,768 and
    // 64,880. The index stays below the size, and a single sample serves as both figures.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_PageCall);

// Yardstick: the same command straight into the dispatcher.
void BM_DispatcherOnly(benchmark::State& state) {
  Calls calls;
  std::size_t answered = 0;
  for (auto _ : state) {
    // Command, arguments and window match BM_PageCall, so the two stay comparable; change them
    // together.
    calls.dispatcher->invoke_handler(commands::IpcRequest{
        "get_update_state", std::string("{}"), "main",
        [&](commands::IpcReply reply) { answered += reply.ok ? reply.json.size() : 0; }});
  }
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatcherOnly);

// Both segment benchmarks use this one event, so their figures differ by the sink's work and not
// by the text.
engine::EngineEvent sample_segment() {
  store::Segment segment;
  segment.id = "them-0042";
  segment.source_lang = Language::en;
  segment.target_lang = Language::zh;
  segment.source_text = "Let's move the launch review to Thursday and keep the budget as it is.";
  segment.target_text = "我们把发布评审移到周四，预算保持不变。";
  segment.stability = Stability::final;
  segment.start_ms = 120'400;
  segment.end_ms = 124'950;
  return segment;
}

// A segment event through the sink, broadcast once for all windows.
void BM_SegmentEvent(benchmark::State& state) {
  CountingShell shell;
  WindowEventSink sink(shell, std::make_shared<OverlayControl>(shell, std::make_shared<platform::RecordingOpener>()));
  const engine::EngineEvent event = sample_segment();
  // Sink and event are built before the loop, so their set-up is not timed.
  for (auto _ : state) sink.emit(event);
  benchmark::DoNotOptimize(shell.bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SegmentEvent);

// Yardstick: writing the payload alone, which any sink must do.
void BM_SegmentPayloadOnly(benchmark::State& state) {
  const engine::EngineEvent event = sample_segment();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each time keeps its allocation in the figure. The two texts take 70 and 57
    // bytes in UTF-8, so a payload holding both and the nine-byte id outgrows the 128 reserved.
    std::string payload;
    payload.reserve(128);
    engine::write_event_payload(payload, event);
    bytes += payload.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SegmentPayloadOnly);

}  // namespace
}  // namespace velm::desktop

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
