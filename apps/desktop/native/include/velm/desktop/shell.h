// What the desktop program asks of the window system: windows built from the
// application configuration, pages served from memory, the bridge that
// carries page calls to the program, window events, the event loop and the
// overlay's placement. The GTK/WebKitGTK implementation lives in
// apps/desktop/native/gtk (library velm-desktop-gtk); tests use FakeShell
// (velm/desktop/fake_shell.h).
//
// Threads: every window call is made on the UI thread (the thread inside
// run()); other threads reach it through post(). The handlers set below are
// called on the UI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velm/desktop/app_config.h"

namespace velm::desktop {

// Pages are served on this private scheme, host "localhost":
// "velm://localhost/index.html". Only documents of this origin may invoke.
inline constexpr std::string_view page_scheme = "velm";
inline constexpr std::string_view page_origin = "velm://localhost";
// The object every page of ours gets from the bridge's user script.
inline constexpr std::string_view page_internals_name = "__VELM_INTERNALS__";

// A window operation's failure text.
using WindowResult = std::expected<void, std::string>;

struct PhysicalSize {
  std::uint32_t width;
  std::uint32_t height;
};

struct LogicalSize {
  double width;
  double height;
};

// A monitor as the window system reports it, in physical pixels.
struct Monitor {
  std::optional<std::string> name;  // none when the system gives none
  std::int32_t x = 0;               // work area (without panels and docks)
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;  // physical pixels per logical pixel, > 0
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// One `invoke` of a page.
struct PageCall {
  std::string window;        // label of the calling window
  std::string document_url;  // URL of the calling document, as the web view has it
  std::string command;
  std::string args_json;  // the argument object as JSON text
  // Called exactly once, on any thread: resolve (ok) or reject with one JSON value.
  std::move_only_function<void(bool ok, std::string json)> reply;
};

// What a page request for `path` ("/index.html") is answered with.
struct PageResponse {
  std::vector<std::uint8_t> body;
  std::string mime_type;  // "text/html", ...
  std::string csp;        // Content-Security-Policy header; empty: none
};

// An exit request reaching the loop (from request_exit(), a signal, the
// window manager's session end, or a restart).
struct ExitRequest {
  std::optional<int> code;  // none: 0
  bool restart = false;     // a restart cannot be held back
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- set-up, before run() ---
  // Every page call; the shell answers its own window operations of the
  // page interface (size, position, scale) itself.
  virtual void set_ipc_handler(std::function<void(PageCall)> handler) = 0;
  // Serves the private scheme; none answers 404.
  virtual void set_page_source(std::function<std::optional<PageResponse>(std::string_view path)> source) = 0;
  // Called for an exit request; true holds the exit back (ignored for restarts).
  virtual void set_exit_request_handler(std::function<bool(const ExitRequest&)> handler) = 0;
  // Called once as the loop ends, before run() returns.
  virtual void set_exit_handler(std::function<void()> handler) = 0;
  // Called when the user asks to close a window; true keeps it open.
  virtual void set_close_request_handler(std::function<bool(std::string_view label)> handler) = 0;
  // The user's UI language ("zh-CN") for the shell's own dialogs, asked
  // each time one is shown; English without it.
  virtual void set_ui_language_source(std::function<std::string()> language) = 0;

  // --- event loop ---
  // Runs the loop on the calling thread; `ready` runs once on it when the
  // loop has started. Returns the exit code of the exit that ended it.
  virtual int run(std::move_only_function<void()> ready) = 0;
  // Passes an exit request through the handler, from any thread; when it
  // is not held back the loop ends with `code`.
  virtual void request_exit(int code) = 0;
  // Runs `task` on the UI thread; false (task dropped) once the loop has ended.
  virtual bool post(std::move_only_function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;

  // --- windows, by label ---
  virtual WindowResult create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual WindowResult show(std::string_view label) = 0;
  virtual WindowResult hide(std::string_view label) = 0;
  virtual WindowResult unminimize(std::string_view label) = 0;
  virtual WindowResult focus(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_minimized(std::string_view label) const = 0;

  // Sends an event with its JSON payload to the pages of one window, or of
  // every window when `label` is none.
  virtual WindowResult emit(std::optional<std::string_view> label, std::string_view event,
                            std::string_view payload_json) = 0;

  // --- placement (the overlay) ---
  virtual std::expected<PhysicalSize, std::string> inner_size(std::string_view label) const = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size(std::string_view label) const = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) const = 0;
  virtual WindowResult set_size(std::string_view label, LogicalSize size) = 0;
  virtual WindowResult set_position(std::string_view label, LogicalPoint position) = 0;
  virtual WindowResult set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() const = 0;
  // In a stable order.
  virtual std::expected<std::vector<Monitor>, std::string> monitors() const = 0;
};

}  // namespace velm::desktop
