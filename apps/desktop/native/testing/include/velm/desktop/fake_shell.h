// A window shell without a window system, for tests: it keeps windows as
// records, logs every window call as a line ("show main", "size overlay
// 820x220"), keeps every event sent, lets the test script failures and
// monitors, and injects page calls. Its loop is a real task queue run on the
// thread that calls run().
//
//   FakeShell shell;
//   shell.fail("show main", "no display");
//   std::thread ui([&] { code = shell.run([] {}); });
//   auto reply = shell.invoke("main", "get_settings", "{}");   // future
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "velm/desktop/shell.h"

namespace velm::desktop::testing {

struct FakeWindow {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  std::optional<PhysicalSize> inner;  // none: the size query fails
  std::optional<PhysicalSize> outer;  // none: the size query fails
  std::optional<double> scale = 1.0;  // none: the query fails
  std::optional<std::size_t> monitor;  // index into monitor_list; none: no current monitor
  LogicalPoint position{0, 0};
};

struct SentEvent {
  std::optional<std::string> window;  // none: every window
  std::string event;
  std::string payload_json;
  friend bool operator==(const SentEvent&, const SentEvent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SentEvent& e) {
    return out << (e.window ? *e.window : "*") << " " << e.event << " " << e.payload_json;
  }
};

struct PageReply {
  bool ok;
  std::string json;
};

class FakeShell final : public Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  void set_ipc_handler(std::function<void(PageCall)> handler) override;
  void set_page_source(std::function<std::optional<PageResponse>(std::string_view)> source) override;
  void set_exit_request_handler(std::function<bool(const ExitRequest&)> handler) override;
  void set_exit_handler(std::function<void()> handler) override;
  void set_close_request_handler(std::function<bool(std::string_view)> handler) override;
  void set_ui_language_source(std::function<std::string()> language) override;
  // What the source set by the program answers; empty without one.
  std::string ui_language();

  int run(std::move_only_function<void()> ready) override;
  void request_exit(int code) override;
  bool post(std::move_only_function<void()> task) override;
  bool on_ui_thread() const override;

  WindowResult create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  WindowResult show(std::string_view label) override;
  WindowResult hide(std::string_view label) override;
  WindowResult unminimize(std::string_view label) override;
  WindowResult focus(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) const override;
  std::expected<bool, std::string> is_minimized(std::string_view label) const override;
  WindowResult emit(std::optional<std::string_view> label, std::string_view event,
                    std::string_view payload_json) override;
  std::expected<PhysicalSize, std::string> inner_size(std::string_view label) const override;
  std::expected<PhysicalSize, std::string> outer_size(std::string_view label) const override;
  std::expected<double, std::string> scale_factor(std::string_view label) const override;
  WindowResult set_size(std::string_view label, LogicalSize size) override;
  WindowResult set_position(std::string_view label, LogicalPoint position) override;
  WindowResult set_always_on_top(std::string_view label, bool on_top) override;
  std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;
  std::expected<std::vector<Monitor>, std::string> monitors() const override;

  // --- scripting ---
  // Makes the operation logged as `call` ("show main", "monitors",
  // "current monitor overlay", ...) fail with `text`; a failed call is still logged.
  void fail(std::string call, std::string text);
  // Changes a window's record under the shell's lock.
  void edit_window(std::string_view label, const std::function<void(FakeWindow&)>& edit);
  std::optional<FakeWindow> window(std::string_view label) const;
  void set_monitors(std::vector<Monitor> list, std::optional<std::size_t> primary);
  // A page call from `window`; on the UI thread when the loop runs, else here.
  std::future<PageReply> invoke(std::string window, std::string command, std::string args_json,
                                std::string document_url = "velm://localhost/index.html");
  // The user closes a window: true when it was kept open.
  bool user_close(std::string_view label);
  std::optional<PageResponse> fetch(std::string_view path) const;
  // Waits until the loop has run `ready`, or has ended.
  void wait_running() const;
  // Waits until a window call logged as `call` has been made, at or after
  // position `after` of calls().
  void wait_for_call(std::string_view call, std::size_t after = 0) const;
  // Waits until an event named `event` whose payload holds `part` has been sent.
  void wait_for_event(std::string_view event, std::string_view part = "") const;

  std::vector<std::string> calls() const;
  std::vector<SentEvent> events() const;
  std::vector<std::string> created() const;  // labels, in order
  bool exited() const;
  // Whether the loop has ended within `limit` (the limit only fails a hung test).
  bool wait_exited(std::chrono::seconds limit) const;
  // Window calls made off the UI thread while the loop ran (a fault of the caller).
  std::vector<std::string> off_thread_calls() const;

 private:
  WindowResult record(std::string call) const;
  std::expected<FakeWindow*, std::string> find(std::string_view label, std::string_view call);
  std::expected<const FakeWindow*, std::string> find(std::string_view label, std::string_view call) const;
  void handle_exit_request(ExitRequest request);

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable wake_;
  std::function<void(PageCall)> ipc_handler_;
  std::function<std::optional<PageResponse>(std::string_view)> page_source_;
  std::function<bool(const ExitRequest&)> exit_request_handler_;
  std::function<void()> exit_handler_;
  std::function<bool(std::string_view)> close_handler_;
  std::function<std::string()> ui_language_;
  std::deque<std::move_only_function<void()>> queue_;
  std::thread::id ui_thread_;
  bool running_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<std::string> created_;
  std::vector<Monitor> monitor_list_;
  std::optional<std::size_t> primary_;
  std::map<std::string, std::string, std::less<>> failures_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<std::string> off_thread_;
  std::vector<SentEvent> events_;
};

}  // namespace velm::desktop::testing
