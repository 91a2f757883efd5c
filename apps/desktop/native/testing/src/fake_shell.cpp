/*
 * Simulates the window shell in memory, with one mutex guarding all state. Window calls lock it,
 * pass through record, which logs the call and applies scripted failures, and then change or read
 * a window record. Program callbacks and queued tasks run with the mutex released, since they may
 * call back into the shell. The loop in run drains the task queue until an exit code is set, and
 * the waiting methods sleep on the condition variable that these changes signal.
 */
#include "velm/desktop/fake_shell.h"

#include <algorithm>

#include <fmt/format.h>

namespace velm::desktop::testing {

FakeShell::FakeShell() = default;
FakeShell::~FakeShell() = default;

// The handler is looked up when a call is delivered, so replacing it also affects calls already
// queued.
void FakeShell::set_ipc_handler(std::function<void(PageCall)> handler) {
  std::lock_guard lock(mutex_);
  ipc_handler_ = std::move(handler);
}

void FakeShell::set_page_source(std::function<std::optional<PageResponse>(std::string_view)> source) {
  std::lock_guard lock(mutex_);
  page_source_ = std::move(source);
}

void FakeShell::set_exit_request_handler(std::function<bool(const ExitRequest&)> handler) {
  std::lock_guard lock(mutex_);
  exit_request_handler_ = std::move(handler);
}

void FakeShell::set_exit_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  exit_handler_ = std::move(handler);
}

void FakeShell::set_close_request_handler(std::function<bool(std::string_view)> handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

void FakeShell::set_ui_language_source(std::function<std::string()> language) {
  std::lock_guard lock(mutex_);
  ui_language_ = std::move(language);
}

// Copies the callback out and calls it unlocked: the mutex is not recursive, so a callback that
// used the shell would otherwise deadlock. The other callback users below follow the same pattern.
std::string FakeShell::ui_language() {
  std::function<std::string()> language;
  {
    std::lock_guard lock(mutex_);
    language = ui_language_;
  }
  return language ? language() : std::string();
}

// Runs tasks on the calling thread until an exit code is set, then the exit handler, and returns
// the code. Tasks still queued at that point are dropped without being run.
int FakeShell::run(std::move_only_function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    ui_thread_ = std::this_thread::get_id();
    // Goes to the front so that it runs before tasks posted ahead of the loop's start.
    queue_.push_front(std::move(ready));
  }
  std::unique_lock lock(mutex_);
  while (!exit_code_) {
    if (queue_.empty()) {
      // Wakes for window calls and events too, so the loop goes back and checks the exit code and
      // the queue again.
      wake_.wait(lock);
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Released while the task runs, because tasks make window calls and post further tasks that
    // take this mutex.
    lock.unlock();
    task();
    lock.lock();
    // Set after the first task, which is ready, has returned. Until then wait_running keeps
    // waiting and calls from other threads are not noted as off-thread.
    if (!running_) {
      running_ = true;
      wake_.notify_all();
    }
  }
  auto on_exit = exit_handler_;
  lock.unlock();
  // Runs before the loop counts as ended, so wait_exited returns only once the exit handler has
  // finished.
  if (on_exit) on_exit();
  lock.lock();
  ended_ = true;
  queue_.clear();
  wake_.notify_all();
  return *exit_code_;
}

// Asks the handler whether to hold the exit back and sets the exit code if not. Called from a
// queued task, so the loop notices the code as soon as that task returns.
void FakeShell::handle_exit_request(ExitRequest request) {
  std::function<bool(const ExitRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = exit_request_handler_;
  }
  // The handler is consulted for a restart as well, but its wish to hold is ignored then. Without
  // a handler nothing is held.
  const bool held = handler && handler(request) && !request.restart;
  if (held) return;
  std::lock_guard lock(mutex_);
  exit_code_ = request.code.value_or(0);
  wake_.notify_all();
}

// Queued rather than handled at once, so tasks posted earlier run first and the handler is called
// on the UI thread.
void FakeShell::request_exit(int code) {
  if (!post([this, code] { handle_exit_request({.code = code}); })) {
    // The loop is gone: nothing is left to hold the exit back.
    std::lock_guard lock(mutex_);
    // An exit code that is already set wins over a later request.
    if (!exit_code_) exit_code_ = code;
  }
}

bool FakeShell::post(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  // Refuses tasks from the moment an exit code is set, not just after the loop has ended, since
  // the loop would never reach them. Posting before run is accepted and the task waits.
  if (ended_ || exit_code_) return false;
  queue_.push_back(std::move(task));
  wake_.notify_all();
  return true;
}

bool FakeShell::on_ui_thread() const {
  std::lock_guard lock(mutex_);
  // Before run the stored id is the default one, which matches no running thread, so the answer is
  // false everywhere.
  return ui_thread_ == std::this_thread::get_id();
}

// Logs a call and returns its scripted failure, if there is one. The caller must hold the mutex.
// The log and the off-thread list are mutable because const queries are recorded too.
WindowResult FakeShell::record(std::string call) const {
  if (running_ && !exit_code_ && ui_thread_ != std::this_thread::get_id()) off_thread_.push_back(call);
  // Looked up before the text is moved into the log on the next line, which would leave nothing to
  // search for.
  const auto failure = failures_.find(call);
  calls_.push_back(std::move(call));
  wake_.notify_all();
  if (failure != failures_.end()) return std::unexpected(failure->second);
  return {};
}

// Finds a window and records the call as operation then label, such as "show main". An unknown
// label fails before recording, so it leaves no line in the log. The pointer is valid only while
// the caller holds the mutex.
std::expected<FakeWindow*, std::string> FakeShell::find(std::string_view label, std::string_view call) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("no window {}", label));
  if (auto r = record(fmt::format("{} {}", call, label)); !r) return std::unexpected(r.error());
  return &it->second;
}

std::expected<const FakeWindow*, std::string> FakeShell::find(std::string_view label,
                                                              std::string_view call) const {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("no window {}", label));
  if (auto r = record(fmt::format("{} {}", call, label)); !r) return std::unexpected(r.error());
  return &it->second;
}

// A scripted failure returns before any record is made. Creating a label again reuses its record,
// overwriting the fields set here and adding the label to the created list once more.
WindowResult FakeShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (auto r = record(fmt::format("create {}", config.label)); !r) return r;
  FakeWindow& w = windows_[std::string(config.label)];
  w.config = config;
  w.visible = config.visible;
  w.always_on_top = config.always_on_top;
  // The configured size is taken as physical pixels without applying a scale, and fractions are
  // cut off.
  w.inner = PhysicalSize{static_cast<std::uint32_t>(config.width), static_cast<std::uint32_t>(config.height)};
  w.outer = w.inner;
  // New windows start on the primary monitor, or on the first one when no primary is set. With an
  // empty list the window has no current monitor.
  if (!monitor_list_.empty()) w.monitor = primary_.value_or(0);
  created_.emplace_back(config.label);
  return {};
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

WindowResult FakeShell::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto w = find(label, "show");
  if (!w) return std::unexpected(w.error());
  (*w)->visible = true;
  return {};
}

WindowResult FakeShell::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto w = find(label, "hide");
  if (!w) return std::unexpected(w.error());
  (*w)->visible = false;
  (*w)->focused = false;
  return {};
}

WindowResult FakeShell::unminimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto w = find(label, "unminimize");
  if (!w) return std::unexpected(w.error());
  (*w)->minimized = false;
  return {};
}

WindowResult FakeShell::focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto w = find(label, "focus");
  if (!w) return std::unexpected(w.error());
  // Clears every window first, so at most one is focused after this call.
  for (auto& [name, other] : windows_) other.focused = false;
  (*w)->focused = true;
  return {};
}

std::expected<bool, std::string> FakeShell::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto w = find(label, "is visible");
  if (!w) return std::unexpected(w.error());
  return (*w)->visible;
}

std::expected<bool, std::string> FakeShell::is_minimized(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto w = find(label, "is minimized");
  if (!w) return std::unexpected(w.error());
  return (*w)->minimized;
}

// Logged by event name alone, so scripting "emit app:navigate" to fail affects that event for
// every target. A failed emit stays in the call log but is not added to the events.
WindowResult FakeShell::emit(std::optional<std::string_view> label, std::string_view event,
                             std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (auto r = record(fmt::format("emit {}", event)); !r) return r;
  events_.push_back({label ? std::optional<std::string>(*label) : std::nullopt, std::string(event),
                     std::string(payload_json)});
  wake_.notify_all();
  return {};
}

namespace {

// Turns an empty field into a failed query, for example "outer size unknown". This is a second way
// to make a query fail, by clearing the field instead of scripting the call.
template <class T>
std::expected<T, std::string> present(const std::optional<T>& value, std::string_view what) {
  if (!value) return std::unexpected(fmt::format("{} unknown", what));
  return *value;
}

}  // namespace

std::expected<PhysicalSize, std::string> FakeShell::inner_size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto w = find(label, "inner size");
  if (!w) return std::unexpected(w.error());
  return present((*w)->inner, "inner size");
}

std::expected<PhysicalSize, std::string> FakeShell::outer_size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto w = find(label, "outer size");
  if (!w) return std::unexpected(w.error());
  return present((*w)->outer, "outer size");
}

std::expected<double, std::string> FakeShell::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto w = find(label, "scale factor");
  if (!w) return std::unexpected(w.error());
  return present((*w)->scale, "scale factor");
}

// The size is part of the logged operation, giving lines such as "size 820x220 overlay"; a
// scripted failure must name the same numbers.
WindowResult FakeShell::set_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mutex_);
  auto w = find(label, fmt::format("size {}x{}", size.width, size.height));
  if (!w) return std::unexpected(w.error());
  // Logical pixels become physical ones here: 820x220 at scale 1.5 is stored as 1230x330. Without
  // a known scale, 1.0 is used. Inner and outer end up equal because there is no frame.
  const double scale = (*w)->scale.value_or(1.0);
  const PhysicalSize physical{static_cast<std::uint32_t>(size.width * scale),
                              static_cast<std::uint32_t>(size.height * scale)};
  (*w)->inner = physical;
  (*w)->outer = physical;
  return {};
}

WindowResult FakeShell::set_position(std::string_view label, LogicalPoint position) {
  std::lock_guard lock(mutex_);
  auto w = find(label, fmt::format("move {},{}", position.x, position.y));
  if (!w) return std::unexpected(w.error());
  (*w)->position = position;
  return {};
}

WindowResult FakeShell::set_always_on_top(std::string_view label, bool on_top) {
  std::lock_guard lock(mutex_);
  auto w = find(label, on_top ? "on top" : "not on top");
  if (!w) return std::unexpected(w.error());
  (*w)->always_on_top = on_top;
  return {};
}

std::expected<std::optional<Monitor>, std::string> FakeShell::current_monitor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto w = find(label, "current monitor");
  if (!w) return std::unexpected(w.error());
  const auto index = (*w)->monitor;
  // A missing or out-of-range index is a successful answer without a monitor, distinct from the
  // error a scripted failure gives.
  if (!index || *index >= monitor_list_.size()) return std::optional<Monitor>();
  return monitor_list_[*index];
}

std::expected<std::optional<Monitor>, std::string> FakeShell::primary_monitor() const {
  std::lock_guard lock(mutex_);
  if (auto r = record("primary monitor"); !r) return std::unexpected(r.error());
  if (!primary_ || *primary_ >= monitor_list_.size()) return std::optional<Monitor>();
  return monitor_list_[*primary_];
}

std::expected<std::vector<Monitor>, std::string> FakeShell::monitors() const {
  std::lock_guard lock(mutex_);
  if (auto r = record("monitors"); !r) return std::unexpected(r.error());
  return monitor_list_;
}

// The text must equal the logged line exactly. The failure stays in force for every later matching
// call, and scripting the same line again replaces its message.
void FakeShell::fail(std::string call, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[std::move(call)] = std::move(text);
}

// The callback runs with the mutex held, so it must not call any method of this shell. An unknown
// label is ignored.
void FakeShell::edit_window(std::string_view label, const std::function<void(FakeWindow&)>& edit) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it != windows_.end()) edit(it->second);
}

// Returns a copy, so later window calls do not show up in it.
std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Windows keep their monitor index, so after a change the same index may mean another monitor or
// none.
void FakeShell::set_monitors(std::vector<Monitor> list, std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  monitor_list_ = std::move(list);
  primary_ = primary;
}

std::future<PageReply> FakeShell::invoke(std::string window, std::string command, std::string args_json,
                                         std::string document_url) {
  auto promise = std::make_shared<std::promise<PageReply>>();
  auto future = promise->get_future();
  // The reply callback shares ownership of the promise, so a handler may answer after this method
  // has returned. It may answer only once, as setting the promise a second time throws.
  PageCall call{std::move(window), std::move(document_url), std::move(command), std::move(args_json),
                [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); }};
  auto deliver = [this, call = std::move(call)]() mutable {
    std::function<void(PageCall)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = ipc_handler_;
    }
    if (handler) {
      handler(std::move(call));
    } else {
      // Answers at once so that a test waiting on the future does not hang when no handler is set.
      call.reply(false, "\"no handler\"");
    }
  };
  // False until the first loop task has returned; before that the call is delivered on the
  // caller's thread.
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (!running || !post(std::move(deliver))) deliver();
  return future;
}

// The handler runs on the calling thread. If it returns true the record stays as the handler left
// it; otherwise the window is erased and later calls on that label fail.
bool FakeShell::user_close(std::string_view label) {
  std::function<bool(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = close_handler_;
  }
  if (handler && handler(label)) return true;
  std::lock_guard lock(mutex_);
  if (const auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  return false;
}

std::optional<PageResponse> FakeShell::fetch(std::string_view path) const {
  std::function<std::optional<PageResponse>(std::string_view)> source;
  {
    std::lock_guard lock(mutex_);
    source = page_source_;
  }
  return source ? source(path) : std::nullopt;
}

void FakeShell::wait_running() const {
  std::unique_lock lock(mutex_);
  // Accepting an ended loop as well keeps a test from waiting forever when the program exits
  // during startup.
  wake_.wait(lock, [this] { return running_ || ended_; });
}

void FakeShell::wait_for_call(std::string_view call, std::size_t after) const {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] {
    // The size check comes first because stepping past the end of the log would be invalid. With
    // three calls logged and after = 3, it waits for a fourth.
    return calls_.size() > after && std::find(calls_.begin() + static_cast<std::ptrdiff_t>(after), calls_.end(),
                                              call) != calls_.end();
  });
}

void FakeShell::wait_for_event(std::string_view event, std::string_view part) const {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const SentEvent& e) {
      // An empty part is found in any payload, so the default matches on the event name alone.
      // Events sent before the wait began count too.
      return e.event == event && e.payload_json.find(part) != std::string::npos;
    });
  });
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<SentEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeShell::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<std::string> FakeShell::off_thread_calls() const {
  std::lock_guard lock(mutex_);
  return off_thread_;
}

bool FakeShell::exited() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Returns as soon as the loop has ended, or false once the limit passes.
bool FakeShell::wait_exited(std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, limit, [this] { return ended_; });
}

}  // namespace velm::desktop::testing
