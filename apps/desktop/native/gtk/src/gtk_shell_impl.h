// The GTK shell's class, for its own sources and tests.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "bridge_message.h"
#include "ui_queue.h"
#include "velm/desktop/gtk_shell.h"

namespace velm::desktop::gtk {

class GtkShell;

// One window and its web view. Owned by the shell; signal handlers get it
// as their data.
struct ShellWindow {
  GtkShell* shell;
  std::string label;
  GtkWindow* window;     // the toplevel, destroyed with this record
  WebKitWebView* view;   // child of `window`
  bool minimized = false;
  // The window manager shows it (between its map and unmap notices): only
  // then does the server know where the window is.
  bool on_screen = false;
  // Where the program last asked the frame to be, in logical pixels, until
  // the window manager has put it there: till then the server holds it
  // where it was, or in the screen's corner while the manager takes it on.
  std::optional<GdkPoint> asked_position;
  // That request goes with the window's mapping: the manager's placement
  // answers it.
  bool asked_with_map = false;
  // A size asked for while the window manager was placing the window, in
  // logical pixels; sent once the window is on screen.
  std::optional<LogicalSize> held_size;
  // Kept above other windows: asked again each time the window is shown,
  // since the window manager forgets it when the window is hidden.
  bool always_on_top = false;
  // The events the current document listens to; only these are sent to it.
  std::set<std::string, std::less<>> listening;
  // The shell's module runs in the view's web process: events go to it.
  bool module_ready = false;
  // The button held down in the view (0: none): where a drag-region drag
  // starts.
  guint press_button = 0;
  gint press_x = 0;
  gint press_y = 0;
  guint32 press_time = 0;
  // When the page was last loaded anew after its web process ended
  // (monotonic microseconds): an end soon after means reloading does not help.
  std::optional<gint64> reloaded_at;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  void set_ipc_handler(std::function<void(PageCall)> handler) override;
  void set_page_source(std::function<std::optional<PageResponse>(std::string_view)> source) override;
  void set_exit_request_handler(std::function<bool(const ExitRequest&)> handler) override;
  void set_exit_handler(std::function<void()> handler) override;
  void set_close_request_handler(std::function<bool(std::string_view)> handler) override;
  void set_ui_language_source(std::function<std::string()> language) override;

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
  // Where the window's frame is, in physical pixels: what a page's
  // outerPosition answers.
  std::expected<GdkPoint, std::string> outer_position(std::string_view label) const;
  std::expected<double, std::string> scale_factor(std::string_view label) const override;
  WindowResult set_size(std::string_view label, LogicalSize size) override;
  WindowResult set_position(std::string_view label, LogicalPoint position) override;
  WindowResult set_always_on_top(std::string_view label, bool on_top) override;
  std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) const override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const override;
  std::expected<std::vector<Monitor>, std::string> monitors() const override;

  // The web view of a window; null when there is none.
  WebKitWebView* web_view(std::string_view label) const;
  ShellWindow* find(std::string_view label) const;

  // --- called by the web-view handlers (web_view.cpp) ---
  void serve_page(WebKitURISchemeRequest* request);
  void handle_page_message(ShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void open_external(std::string_view url);
  bool close_requested(ShellWindow& window);
  void window_destroyed(ShellWindow& window);
  void page_process_ended(ShellWindow& window, WebKitWebProcessTerminationReason reason);

  // The dialog that says the pages cannot be shown; null while there is none.
  GtkWindow* pages_lost_dialog() const { return pages_lost_dialog_; }
  // The choice in that dialog: load every window's page again, or quit.
  void pages_lost_answered(bool retry);
  WebKitWebContext* context() const { return context_; }

 private:
  std::expected<ShellWindow*, std::string> require(std::string_view label) const;
  void handle_exit_request(const ExitRequest& request);
  std::string answer_window_op(ShellWindow& window, const WindowMessage& message, bool& ok);

  GtkShellOptions options_;
  std::thread::id ui_thread_;
  std::shared_ptr<UiQueue> queue_;
  WebKitWebContext* context_ = nullptr;  // shared by every web view
  GMainLoop* loop_ = nullptr;            // set while run() runs
  int exit_code_ = 0;
  std::function<void(PageCall)> ipc_handler_;
  std::function<std::optional<PageResponse>(std::string_view)> page_source_;
  std::function<bool(const ExitRequest&)> exit_request_handler_;
  std::function<void()> exit_handler_;
  std::function<bool(std::string_view)> close_handler_;
  std::function<std::string()> ui_language_;
  GtkWindow* pages_lost_dialog_ = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
};

// Connects a window's web view: navigation guard, context menu, bridge.
void attach_web_view(ShellWindow& window);

// Keeps a text field's edit entries and nothing else; true when nothing is
// left to show.
bool filter_context_menu(WebKitContextMenu* menu, bool editable);

// Whether a URL is a document of the program's own pages.
bool is_own_page(std::string_view url);

// The light variant of a dark GTK theme name ("Adwaita:dark", "Adwaita-dark",
// "Arc-Dark"); none when the name is not a dark variant.
std::optional<std::string> light_variant(std::string_view theme);

}  // namespace velm::desktop::gtk
