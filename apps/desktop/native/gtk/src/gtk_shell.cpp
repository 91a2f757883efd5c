/*
 * Runs the program's windows on GTK and WebKit: open_gtk_shell prepares the process and makes the
 * GtkShell, whose run spins the GLib loop until handle_exit_request quits it. A page message
 * enters at handle_page_message and goes to the command handler, into the window's set of listened
 * events, or past the capability check to answer_window_op; the answer returns through make_reply.
 * Events go the other way through emit. The signal handlers get a ShellWindow record as their
 * data, which lives in windows_ until its window is destroyed. They share on_screen,
 * asked_position, asked_with_map and held_size with the geometry methods, to bridge the time until
 * the window manager has acted.
 */
#include <glib-unix.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <span>
#include <type_traits>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "gtk_shell_impl.h"
#include "web_extension_messages.h"
#include "velm/desktop/capability.h"
#include "velm/desktop/native_texts.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/velm-platform/opener.h"

namespace velm::desktop {
namespace gtk {

// The packaging icons the program carries (generated from the icons folder).
extern const std::array<std::span<const std::uint8_t>, 3> window_icon_pngs;

namespace {

const auto& log() {
  // Made at the first call, once even when threads race for it, and kept for the rest of the
  // process.
  static const auto logger = velm::log::logger("velm_desktop_lib::windows");
  return logger;
}

const auto& bridge_log() {
  static const auto logger = velm::log::logger("velm_desktop_lib::bridge");
  return logger;
}

std::string no_window(std::string_view label) { return fmt::format("no window `{}`", label); }

// An AppError-shaped rejection of a page call the shell refuses itself.
std::string refusal(std::string_view code, std::string_view message) {
  // The result becomes the `error` of a bridge reply, which the page's script throws as an object;
  // refusal("forbidden", "x") reads {"code":"forbidden","message":"x"}. The writer fills `json`,
  // so close() has to come before the return.
  std::string json;
  velm::json::ObjectWriter error(json);
  error.string("code", code);
  error.string("message", message);
  error.close();
  return json;
}

// Goes by the exact end of the path, case included: "/app.js" is text/javascript, "/APP.JS" falls
// through to the general type. No extension in the table is the end of another, so the order of
// the entries does not matter. serve_page asks only when the page source named no type.
std::string_view mime_type_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".woff2", "font/woff2"},    {".ico", "image/x-icon"},
  };
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

// Finishes the request in either case, with the page or with an empty 404, so that the web view is
// not left waiting for an answer.
void finish_request(WebKitURISchemeRequest* request, std::optional<PageResponse> page) {
  // Taken before the next line fills in an empty page; read after it, each missing page would
  // count as a 200.
  const int status = page ? 200 : 404;
  if (!page) page = PageResponse{{}, "text/plain", ""};
  // The bytes are moved to the heap and lent to the GBytes without a copy. The vector then belongs
  // to `bytes`: the free function deletes it with the last reference, which may be the stream's,
  // long after this function has returned.
  auto* body = new std::vector<std::uint8_t>(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer data) {
    delete static_cast<std::vector<std::uint8_t>*>(data);
  }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // A page without a policy gets no header at all, rather than one with an empty value.
  if (!page->csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", page->csp.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These are only our own references; the request, the response and the stream each hold what
  // they still need to send the body.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers one page call on the UI thread, however late it comes.
struct PendingReply {
  // Both are references of our own, because a command may be answered after the signal that
  // brought the message has returned. The context is kept because the reply's value has to be
  // created in one.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // A failure goes back as an ordinary return value too: the text's "ok" field tells the page's
  // script whether to resolve or to throw, so WebKit's own error reply is not used.
  void send(bool ok, std::string_view json) {
    const std::string text = bridge_reply(ok, json);
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Wraps a page call's reply in a function that may be kept and called from another thread. It is
// to be called once: off the UI thread the call moves `pending` into the task and leaves nothing
// for a second one. The function is move-only because it owns the pending reply.
std::move_only_function<void(bool, std::string)> make_reply(std::shared_ptr<UiQueue> queue,
                                                            std::thread::id ui_thread,
                                                            JSCValue* message,
                                                            WebKitScriptMessageReply* reply) {
  auto pending = std::make_unique<PendingReply>(reply, message);
  return [queue = std::move(queue), ui_thread, pending = std::move(pending)](bool ok,
                                                                            std::string json) mutable {
    // On the UI thread the answer goes out at once, with no turn through the queue, so short
    // answers such as those of window operations reach the page sooner.
    if (std::this_thread::get_id() == ui_thread) {
      pending->send(ok, json);
      return;
    }
    // The reply and its context belong to the UI thread, so they travel inside the task and send()
    // runs there.
    queue->post([pending = std::move(pending), ok, json = std::move(json)] { pending->send(ok, json); });
  };
}

// GLib calls this from the main loop and not inside the signal itself, so ordinary code may run
// here. The source stays installed: a later signal still counts when the exit request handler held
// the first one, and run() removes the source itself.
gboolean on_signal(gpointer data) {
  static_cast<GtkShell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// TRUE tells GTK that the close was dealt with and the window stays. FALSE lets GTK destroy the
// window, which then arrives at on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  return window->shell->close_requested(*window);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  // The record is freed inside this call, so nothing may use `window` after it.
  window->shell->window_destroyed(*window);
}

// GTK has mapped the window, and the window manager is still taking it on
// and placing it: a move or resize sent now is lost or undone by the
// placement, and leaves GTK with a wrong idea of the window's size.
bool being_placed(const ShellWindow& window) {
  // True from the moment GTK maps the window until on_map sets on_screen. For a hidden window it
  // is false, so a size or place given then goes straight to GTK, which uses it at the next map.
  return !window.on_screen && gtk_widget_get_mapped(GTK_WIDGET(window.window));
}

void resize(GtkWindow* window, LogicalSize size) {
  // Rounds halves away from zero, so 820.5 becomes 821. Sizes come through set_size, which admits
  // 1 up to below 100000, so the result fits an int and is not the zero GTK would refuse.
  gtk_window_resize(window, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
}

// The window manager maps a window once it has placed it: the requests held
// meanwhile go now. The keep-above request goes as a state change, which
// the manager honours however it placed the window.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  if (window->always_on_top) gtk_window_set_keep_above(window->window, TRUE);
  window->on_screen = true;
  // Taken out of the record as it is sent, so frame_of goes back to the real frame and a later map
  // does not repeat the request.
  if (window->held_size) resize(window->window, *std::exchange(window->held_size, std::nullopt));
  // A place asked before the map was the window manager's to honour or change, and it has now
  // decided; dropping the request makes frame_of report the real place. A place asked during the
  // placement was only noted by set_position, so it is sent now and stays noted until on_configure
  // sees the frame there.
  if (window->asked_with_map) {
    window->asked_position.reset();
  } else if (window->asked_position) {
    gtk_window_move(window->window, window->asked_position->x, window->asked_position->y);
  }
  return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  // From here until the next map frame_of asks GTK instead of the server, and on_configure leaves
  // a noted position alone.
  static_cast<ShellWindow*>(data)->on_screen = false;
  return FALSE;
}

// A move asked of a window on screen is done once the window manager has
// put the frame there.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<ShellWindow*>(data);
  // Configure events also come while the window is being placed; those say nothing about a later
  // request, so they must not clear it.
  if (!window->on_screen || window->asked_with_map || !window->asked_position) return FALSE;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window->window)), &frame);
  // Compared with the frame and not the client area, since the asked position is that of the
  // frame. A frame put anywhere else leaves the request standing, and frame_of goes on reporting
  // the asked place.
  if (frame.x == window->asked_position->x && frame.y == window->asked_position->y) {
    window->asked_position.reset();
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // The event carries the whole new state and not just the change, so the flag is right after each
  // event whatever came before. is_minimized answers from it.
  static_cast<ShellWindow*>(data)->minimized =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->serve_page(request);
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  // The driver takes over the main window; the program shows no other.
  return static_cast<GtkShell*>(data)->web_view("main");
}

// `data` is the shell here as well and is passed on, so that on_automation_view can look up the
// window.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// Returns a reference the caller owns; the shell gives it back in its destructor. The shell goes
// in as plain callback data, so it has to outlive the loading of pages from this context.
WebKitWebContext* make_context(const GtkShellOptions& options, GtkShell* shell) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.data_dir.c_str(), "base-cache-directory",
      options.cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  // Has to be set before the context starts its first web process, which reads the folder as it
  // starts. With no folder the module never reports itself and emit sends scripts instead.
  if (!options.web_extensions_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(context, options.web_extensions_dir.c_str());
  }
  // A string of its own, because the C functions below need a terminated text.
  const std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // As a secure scheme the pages do not count as insecure content, and with CORS enabled the
  // scheme can be reached by requests made in CORS mode.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), shell);
  }
  return context;
}

// `related`, when there is one, is a view of ours whose web process the new
// view shares: the program's pages are one origin, and every event then
// wakes one process instead of one per window.
WebKitWebView* make_view(WebKitWebContext* context, bool automation, WebKitWebView* related) {
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // A script cannot open a window without an action of the user.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // A related view takes its context and its automation from the other.
  auto* view = WEBKIT_WEB_VIEW(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                         "user-content-manager", content, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                         "user-content-manager", content, "is-controlled-by-automation", automation, nullptr));
  // The view took references of its own as it was built. The view itself is returned with its
  // floating reference, which the window's container takes over in create_window.
  g_object_unref(content);
  g_object_unref(settings);
  return view;
}

void apply_transparency(GtkWindow* window, WebKitWebView* view) {
  // Without a compositor the window stays opaque: nothing else to do then.
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  // Has to run before the window is realized, because the visual cannot change once the X window
  // exists; create_window calls it before the first show.
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  if (visual == nullptr || !gdk_screen_is_composited(screen)) return;
  gtk_widget_set_visual(GTK_WIDGET(window), visual);
  // Two layers would otherwise cover the desktop: GTK stops drawing the theme's background on the
  // window, and the view below gets a clear one in place of its white.
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// Keeps the program on the light variant of the desktop's theme, now and
// when the desktop switches while the program runs.
void keep_light_theme(GtkSettings* settings) {
  // Each change made here raises a notify signal, and with hold_light_theme in place that calls
  // this function again. It still comes to rest: "Adwaita-dark" is set to "Adwaita", and the
  // second pass finds no dark ending and sets nothing.
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  // Set only when it is on: setting a property notifies even when the value stays the same, which
  // would call this function without end.
  if (dark) g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  const std::optional<std::string> light = name == nullptr ? std::nullopt : light_variant(name);
  g_free(name);
  if (light) g_object_set(settings, "gtk-theme-name", light->c_str(), nullptr);
}

// The theme the environment names is read as GTK starts, and by WebKit for
// the pages' colour scheme whenever a view asks.
void prefer_light_theme_environment() {
  const char* theme = std::getenv("GTK_THEME");
  if (theme == nullptr) return;
  // "Adwaita:dark" becomes "Adwaita"; a name with no dark ending is left alone. Call this before
  // GTK is initialized and before other threads may read the environment.
  if (const auto light = light_variant(theme)) setenv("GTK_THEME", light->c_str(), 1);
}

void hold_light_theme(GtkSettings* settings) {
  keep_light_theme(settings);
  static bool watching = false;
  // The settings object is shared by the whole program, so a second call corrects the theme again
  // but must not connect the handlers a second time.
  if (std::exchange(watching, true)) return;
  // The plus turns the lambda into a plain function pointer, which is what G_CALLBACK can cast.
  const auto changed = +[](GtkSettings* changed_settings, GParamSpec*, gpointer) { keep_light_theme(changed_settings); };
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), nullptr);
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), nullptr);
}

// Every window without an icon of its own shows the program's; without it
// (it cannot be read) the windows show the desktop's default.
void set_default_icon() {
  // Reads the icons in turn and stops at the first that fails. A failure gives up those already
  // read as well, so the windows get either the full set or the desktop's default.
  GList* icons = nullptr;
  GError* error = nullptr;
  for (const std::span<const std::uint8_t> png : window_icon_pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (loader == nullptr) break;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
    // A loader has to be closed before it is released, even after a failed write. In that case
    // close gets no error pointer, because `error` is already set and a GError must not be written
    // over; `written` keeps the icon counted as failed.
    const bool read = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) && written;
    // The pixbuf belongs to the loader, which goes on the next line; the list needs a reference of
    // its own.
    if (read) icons = g_list_append(icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
    if (!read) break;
  }
  if (error != nullptr) {
    velm::log::warn(*log(), std::string("failed to load the default window icon from the application icon resource: ") +
                                error->message);
    g_error_free(error);
    // Leaves `icons` null, so the two calls at the end set an empty default and free nothing
    // twice.
    g_list_free_full(std::exchange(icons, nullptr), g_object_unref);
  }
  gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the default icons, so the list and ours can go.
  g_list_free_full(icons, g_object_unref);
}

void apply_config(GtkWindow* window, const WindowConfig& config) {
  if (config.title) gtk_window_set_title(window, std::string(*config.title).c_str());
  // This is the size of the first show only; later changes go through resize.
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  // One bound is enough to set the hint. A missing one becomes 0, so a minimum width of 400 alone
  // gives 400 by 0 and leaves the height without a bound from here.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(config.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_focus_on_map(window, config.focus);
  // Window managers differ in what keeps a window from taking the focus as
  // it is shown: icewm gives it even to a window with no user time, and to
  // one that accepts the focus again right after its map. A window that must
  // not take it accepts none, ever: the overlay's controls work by pointer,
  // and the keyboard stays with the meeting the user types into.
  gtk_window_set_accept_focus(window, config.focus);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  // A floating tool window: window managers give it no taskbar entry and no
  // focus of its own accord.
  if (config.always_on_top) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  // One setting governs both: a window kept off the taskbar is kept out of the pager too.
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (config.content_protected) {
    // X11 has no way to keep a window out of screen capture.
    static std::once_flag logged;
    // Said once per program, however many windows ask for it.
    std::call_once(logged, [] {
      velm::log::info(*log(), "content protection is not available on X11");
    });
  }
}

// GDK measures in logical pixels and Monitor holds physical ones, so place and size are both
// multiplied: a work area of 960 by 520 at x 960 with scale 2 becomes 1920 by 1040 at x 1920. The
// work area leaves out panels and docks, so a window placed within it is not covered by them.
Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor result;
  // The model may be unknown, and then the name keeps its default; a std::string cannot be
  // assigned from null.
  if (const char* model = gdk_monitor_get_model(monitor)) result.name = model;
  result.x = area.x * scale;
  result.y = area.y * scale;
  result.width = static_cast<std::uint32_t>(area.width * scale);
  result.height = static_cast<std::uint32_t>(area.height * scale);
  result.scale = scale;
  return result;
}

PhysicalSize physical(int width, int height, int scale) {
  // Clamped before the cast, as a negative number would wrap to a huge unsigned one. A size of 410
  // by 120 at scale 2 gives 820 by 240.
  return {static_cast<std::uint32_t>(std::max(width, 0) * scale),
          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

// The frame's extents in logical pixels, as last asked for until the
// window manager has done it. Off screen, the client area where GTK maps
// it: the server's geometry is not yet the window manager's answer.
GdkRectangle frame_of(const ShellWindow& window) {
  GdkRectangle frame{};
  // on_screen is set only after a map event, so the GDK window the next line needs exists by then.
  if (window.on_screen) {
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window.window)), &frame);
  } else {
    gtk_window_get_position(window.window, &frame.x, &frame.y);
    gtk_window_get_size(window.window, &frame.width, &frame.height);
  }
  // A size held back during the placement is reported at once: after a set_size to 820 by 240
  // outer_size answers with those numbers times the scale, although GTK has not been asked yet.
  if (window.held_size) {
    frame.width = static_cast<int>(std::lround(window.held_size->width));
    frame.height = static_cast<int>(std::lround(window.held_size->height));
  }
  if (window.asked_position) {
    frame.x = window.asked_position->x;
    frame.y = window.asked_position->y;
  }
  return frame;
}

void show_window(ShellWindow* w) {
  // Into the state the window is mapped with, as the window manager
  // dropped it when the window was last hidden.
  if (w->always_on_top) gtk_window_set_keep_above(w->window, TRUE);
  // Mapped where GTK keeps it while hidden; the window manager places it.
  if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    // Noted before the show, so that frame_of reports this place until the map event;
    // asked_with_map then tells on_map to forget it instead of moving the window there. A window
    // already mapped skips this, which keeps a move still under way.
    GdkPoint at{};
    gtk_window_get_position(w->window, &at.x, &at.y);
    w->asked_position = at;
    w->asked_with_map = true;
  }
  gtk_widget_show(GTK_WIDGET(w->window));
}

// A page whose web process ends again this soon after it was loaded anew
// is not loaded again: the process would most likely end once more.
constexpr gint64 reload_again_after_us = 60 * G_USEC_PER_SEC;

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  // Reached for a reason not listed above, such as one a newer WebKit may add.
  return "unknown";
}

void on_pages_lost_response(GtkDialog*, gint response, gpointer data) {
  // The dialog goes first, whatever the response. Retry reloads the pages and quit asks for the
  // exit; closing the dialog in another way does neither and leaves the pages as they are.
  static_cast<GtkShell*>(data)->pages_lost_answered(response == GTK_RESPONSE_ACCEPT);
  if (response == GTK_RESPONSE_CLOSE) static_cast<GtkShell*>(data)->request_exit(0);
}

// `f` applied to the window found, or the lookup's error.
template <class F>
auto then(std::expected<ShellWindow*, std::string> window, F f)
    -> std::expected<std::invoke_result_t<F, ShellWindow*>, std::string> {
  // `f` does not run without a window, so the callbacks may use their pointer unchecked.
  if (!window) return std::unexpected(std::move(window.error()));
  // A function returning void gives no value to return, so success is an empty expected here. The
  // setters take this branch and the queries the other.
  if constexpr (std::is_void_v<std::invoke_result_t<F, ShellWindow*>>) {
    f(*window);
    return {};
  } else {
    return f(*window);
  }
}

}  // namespace

// The thread that constructs the shell counts as the UI thread from here on; request_exit and
// make_reply compare with it. The context is made in the body, once options_ holds the options it
// reads.
GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)),
      ui_thread_(std::this_thread::get_id()),
      queue_(std::make_shared<UiQueue>()) {
  context_ = make_context(options_, this);
}

// Destroying a window raises its destroy signal, and window_destroyed takes the record out of
// windows_; that is what ends the loop below. No exit request follows the last one when loop_ is
// null, as run() leaves it. The context is released after the views that use it.
GtkShell::~GtkShell() {
  queue_->end();
  if (pages_lost_dialog_ != nullptr) gtk_widget_destroy(GTK_WIDGET(std::exchange(pages_lost_dialog_, nullptr)));
  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->window));
  g_object_unref(context_);
}

// Called on the UI thread. The answer inside the PageCall may be kept and called later, from
// another thread if need be.
void GtkShell::set_ipc_handler(std::function<void(PageCall)> handler) { ipc_handler_ = std::move(handler); }
void GtkShell::set_page_source(std::function<std::optional<PageResponse>(std::string_view)> source) {
  page_source_ = std::move(source);
}
void GtkShell::set_exit_request_handler(std::function<bool(const ExitRequest&)> handler) {
  // True from the handler holds the exit, except for a restart, which goes on regardless.
  exit_request_handler_ = std::move(handler);
}
void GtkShell::set_exit_handler(std::function<void()> handler) { exit_handler_ = std::move(handler); }
void GtkShell::set_close_request_handler(std::function<bool(std::string_view)> handler) {
  // True from the handler keeps the window open, for instance when the program hides it instead.
  close_handler_ = std::move(handler);
}
// Asked each time the dialog about lost pages is built, so a language changed meanwhile is used.
void GtkShell::set_ui_language_source(std::function<std::string()> language) { ui_language_ = std::move(language); }

int GtkShell::run(std::move_only_function<void()> ready) {
  // A loop_ that is not null means the shell is running; handle_exit_request ignores requests
  // without it.
  loop_ = g_main_loop_new(nullptr, FALSE);
  const std::array<guint, 3> signals = {g_unix_signal_add(SIGTERM, on_signal, this),
                                        g_unix_signal_add(SIGINT, on_signal, this),
                                        g_unix_signal_add(SIGHUP, on_signal, this)};
  // Posted and not called, so that it runs inside the loop: a quit asked for before
  // g_main_loop_run would be lost as the loop starts.
  post(std::move(ready));
  g_main_loop_run(loop_);
  for (const guint source : signals) g_source_remove(source);
  // Runs on the UI thread after the loop and before the queue is ended; the windows still open
  // exist until the destructor.
  if (exit_handler_) exit_handler_();
  queue_->end();
  // Null again, so neither a late exit request nor the destructor's closing of the last window
  // touches a loop that is gone.
  g_main_loop_unref(std::exchange(loop_, nullptr));
  return exit_code_;
}

void GtkShell::request_exit(int code) {
  // May be called from any thread. Handling is left to the UI thread, where loop_, exit_code_ and
  // the handler are used.
  if (on_ui_thread()) {
    handle_exit_request(ExitRequest{code});
  } else {
    post([this, code] { handle_exit_request(ExitRequest{code}); });
  }
}

void GtkShell::handle_exit_request(const ExitRequest& request) {
  if (loop_ == nullptr) return;
  // The handler hears of a restart as well, so it can prepare for it, though its answer does not
  // stop one.
  const bool held = exit_request_handler_ && exit_request_handler_(request);
  if (held && !request.restart) return;
  // A request without a code, such as that of the last closed window, ends the program with 0.
  exit_code_ = request.code.value_or(0);
  g_main_loop_quit(loop_);
}

bool GtkShell::post(std::move_only_function<void()> task) { return queue_->post(std::move(task)); }

bool GtkShell::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

WindowResult GtkShell::create_window(const WindowConfig& config) {
  if (find(config.label) != nullptr) {
    return std::unexpected(fmt::format("a window `{}` already exists", config.label));
  }
  if (config.url.find(':') != std::string_view::npos || config.url.starts_with("//")) {
    return std::unexpected(fmt::format("window `{}`: only pages of the program can be shown", config.label));
  }
  // On the heap from the start: the signal handlers get the record's address, and it has to stay
  // the same when the pointer moves into the map.
  auto record = std::make_unique<ShellWindow>();
  ShellWindow& window = *record;
  window.shell = this;
  window.label = config.label;
  window.always_on_top = config.always_on_top;
  window.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Any view already there will do, since they all share the one process; only the first window is
  // built from the context and the automation setting.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
  window.view = make_view(context_, options_.automation, related);
  apply_config(window.window, config);
  if (config.transparent) apply_transparency(window.window, window.view);
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  // Showing a window does not show its children, so the view is made visible here, and show_window
  // later handles the window alone.
  gtk_widget_show(GTK_WIDGET(window.view));
  g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
  g_signal_connect(window.window, "window-state-event", G_CALLBACK(on_window_state), &window);
  // Connected before the first show, or on_map would miss the map event and the window would count
  // as being placed for good.
  g_signal_connect(window.window, "map-event", G_CALLBACK(on_map), &window);
  g_signal_connect(window.window, "unmap-event", G_CALLBACK(on_unmap), &window);
  g_signal_connect(window.window, "configure-event", G_CALLBACK(on_configure), &window);
  attach_web_view(window);
  // Entered before the page loads, so that a look-up by label finds the window from the page's
  // first call on.
  windows_.emplace(window.label, std::move(record));
  const std::string url = fmt::format("{}/{}", page_origin, config.url);
  webkit_web_view_load_uri(window.view, url.c_str());
  if (config.visible) show_window(&window);
  return {};
}

bool GtkShell::has_window(std::string_view label) const { return find(label) != nullptr; }

ShellWindow* GtkShell::find(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<ShellWindow*, std::string> GtkShell::require(std::string_view label) const {
  ShellWindow* window = find(label);
  if (window == nullptr) return std::unexpected(no_window(label));
  return window;
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  ShellWindow* window = find(label);
  return window == nullptr ? nullptr : window->view;
}

WindowResult GtkShell::show(std::string_view label) { return then(require(label), show_window); }

WindowResult GtkShell::hide(std::string_view label) {
  return then(require(label), [](ShellWindow* w) {
    // GTK would map it again at the place it first asked for, not where the
    // window manager or a later move put it.
    const GdkRectangle frame = frame_of(*w);
    // The frame was read while the window was still mapped. The move after the hide puts nothing
    // on screen: it tells GTK where to map the window next, and show_window reads the place back
    // from there.
    gtk_widget_hide(GTK_WIDGET(w->window));
    gtk_window_move(w->window, frame.x, frame.y);
  });
}

WindowResult GtkShell::unminimize(std::string_view label) {
  return then(require(label), [](ShellWindow* w) { gtk_window_deiconify(w->window); });
}

WindowResult GtkShell::focus(std::string_view label) {
  return then(require(label), [](ShellWindow* w) { gtk_window_present(w->window); });
}

std::expected<bool, std::string> GtkShell::is_visible(std::string_view label) const {
  return then(require(label), [](ShellWindow* w) -> bool {
    // This is GTK's own flag, so a minimized window still counts as visible.
    return gtk_widget_get_visible(GTK_WIDGET(w->window));
  });
}

std::expected<bool, std::string> GtkShell::is_minimized(std::string_view label) const {
  return then(require(label), [](ShellWindow* w) { return w->minimized; });
}

WindowResult GtkShell::emit(std::optional<std::string_view> label, std::string_view event,
                            std::string_view payload_json) {
  // A label that names no window is an error, while a window that does not listen to the event is
  // passed over and the call still succeeds.
  if (label && find(*label) == nullptr) return std::unexpected(no_window(*label));
  // The message carries UTF-8 text without NULs, or nothing at all.
  if (!g_utf8_validate_len(event.data(), event.size(), nullptr) ||
      !g_utf8_validate_len(payload_json.data(), payload_json.size(), nullptr)) {
    return std::unexpected(fmt::format("event `{}` is not UTF-8 text", event));
  }
  // The module takes a message with the name and the payload; a view
  // without it gets one short script, where both travel as JSON string
  // literals, so no text of theirs can end the call early.
  GVariant* message = nullptr;
  // Message and script are each built when the first window needs them and then reused, so an
  // event nobody listens to costs neither.
  std::string script;
  for (const auto& [name, window] : windows_) {
    if ((label && name != *label) || !window->listening.contains(event)) continue;
    if (window->module_ready) {
      if (message == nullptr) {
        // Each text is copied once, into the memory the message keeps.
        GVariant* texts[] = {g_variant_new_take_string(g_strndup(event.data(), event.size())),
                             g_variant_new_take_string(g_strndup(payload_json.data(), payload_json.size()))};
        // Takes the floating reference as our own. Otherwise the first user message would consume
        // it, and the next window would be sent a variant already released.
        message = g_variant_ref_sink(g_variant_new_tuple(texts, 2));
      }
      webkit_web_view_send_message_to_page(window->view, webkit_user_message_new(event_message, message), nullptr,
                                           nullptr, nullptr);
      continue;
    }
    if (script.empty()) {
      // The guard makes the script do nothing in a page where the bridge is not there. For the
      // event "session:segment" with the payload {"n":1} the call reads
      // __emit("session:segment","{\"n\":1}"), and __emit parses the second text again.
      script = "window.__VELM_INTERNALS__&&window.__VELM_INTERNALS__.__emit(";
      velm::json::append_string(script, event);
      script.push_back(',');
      velm::json::append_string(script, payload_json);
      script.append(");");
    }
    // Nobody waits for the result, so a handler that fails in the page does not show up here.
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (message != nullptr) g_variant_unref(message);
  return {};
}

std::expected<PhysicalSize, std::string> GtkShell::inner_size(std::string_view label) const {
  return then(require(label), [](ShellWindow* w) {
    int width = 0;
    int height = 0;
    // The client area in logical pixels, without the window manager's decorations; outer_size
    // starts from the frame instead.
    gtk_window_get_size(w->window, &width, &height);
    return physical(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  });
}

std::expected<GdkPoint, std::string> GtkShell::outer_position(std::string_view label) const {
  return then(require(label), [](ShellWindow* w) {
    const GdkRectangle frame = frame_of(*w);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    // Given in physical pixels, while set_position takes logical ones: at scale 2 a window put at
    // 100,50 reads back as 200,100.
    return GdkPoint{frame.x * scale, frame.y * scale};
  });
}

std::expected<PhysicalSize, std::string> GtkShell::outer_size(std::string_view label) const {
  return then(require(label), [](ShellWindow* w) {
    const GdkRectangle frame = frame_of(*w);
    return physical(frame.width, frame.height, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  });
}

std::expected<double, std::string> GtkShell::scale_factor(std::string_view label) const {
  return then(require(label), [](ShellWindow* w) -> double {
    return gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  });
}

WindowResult GtkShell::set_size(std::string_view label, LogicalSize size) {
  // Written as a negated "all in range" because NaN fails each comparison and is refused this way;
  // the opposite tests joined with "or" would let it pass.
  if (!(size.width >= 1 && size.height >= 1 && size.width < 1e5 && size.height < 1e5)) {
    return std::unexpected(fmt::format("size {}x{} is out of range", size.width, size.height));
  }
  return then(require(label), [size](ShellWindow* w) {
    if (being_placed(*w)) {
      w->held_size = size;
    } else {
      // A size still held from an earlier placement is out of date now; left there, it would undo
      // this one at the next map.
      w->held_size.reset();
      resize(w->window, size);
    }
  });
}

WindowResult GtkShell::set_position(std::string_view label, LogicalPoint position) {
  // Refuses NaN as set_size does, and keeps the rounded values well within an int.
  if (!(std::abs(position.x) < 1e6 && std::abs(position.y) < 1e6)) {
    return std::unexpected(fmt::format("position {},{} is out of range", position.x, position.y));
  }
  return then(require(label), [position](ShellWindow* w) {
    const GdkPoint at{static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y))};
    // Noted before the window manager has acted, so that outer_position gives the new place at
    // once. On a hidden window the request counts as asked with the map, and on_map drops it after
    // the placement. While the window is being placed only the note is made, and on_map sends the
    // move.
    w->asked_position = at;
    w->asked_with_map = !gtk_widget_get_mapped(GTK_WIDGET(w->window));
    if (!being_placed(*w)) gtk_window_move(w->window, at.x, at.y);
  });
}

WindowResult GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  return then(require(label), [on_top](ShellWindow* w) {
    // Remembered because the window manager drops the state when the window is hidden; show_window
    // and on_map ask for it again from here.
    w->always_on_top = on_top;
    gtk_window_set_keep_above(w->window, on_top);
  });
}

std::expected<std::optional<Monitor>, std::string> GtkShell::current_monitor(std::string_view label) const {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  // A window never shown has no GDK window yet. Realizing creates it without putting anything on
  // screen, and does nothing when it exists already.
  gtk_widget_realize(GTK_WIDGET((*window)->window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET((*window)->window));
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), surface);
  // No monitor is an empty success; the error is kept for a label without a window.
  if (monitor == nullptr) return std::nullopt;
  return to_monitor(monitor);
}

std::expected<std::optional<Monitor>, std::string> GtkShell::primary_monitor() const {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  // X11 may have no monitor marked as primary, so callers have to expect an empty result.
  if (monitor == nullptr) return std::nullopt;
  return to_monitor(monitor);
}

std::expected<std::vector<Monitor>, std::string> GtkShell::monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> list;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) list.push_back(to_monitor(gdk_display_get_monitor(display, i)));
  return list;
}

void GtkShell::serve_page(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageResponse> page;
  // An address outside the program's origin, or a call before set_page_source, leaves `page`
  // empty, which finish_request turns into a 404.
  if (is_own_page(uri) && page_source_) {
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    page = page_source_(path);
    // A type given by the source wins; the table only fills a gap.
    if (page && page->mime_type.empty()) page->mime_type = mime_type_of(path);
  }
  finish_request(request, std::move(page));
}

void GtkShell::handle_page_message(ShellWindow& window, JSCValue* message,
                                   WebKitScriptMessageReply* reply) {
  // Made first, so that each refusal below can use it. Each way out of this method calls `answer`
  // once or hands it on with the PageCall.
  auto answer = make_reply(queue_, ui_thread_, message, reply);
  const char* document = webkit_web_view_get_uri(window.view);
  // A copy, since the view owns the text and may change it, while the PageCall carries the address
  // on. The view has no address before its first load; the empty text then stands in for it.
  const std::string document_url = document == nullptr ? "" : document;
  // Checked before the message is read, so a foreign page learns nothing about which messages
  // would be understood.
  if (!is_own_page(document_url)) {
    velm::log::warn(*bridge_log(), "page call refused: not one of the program's pages",
                    velm::log::kv("window", window.label), velm::log::kv("document", document_url));
    answer(false, refusal("forbidden", "calls are accepted only from the program's own pages"));
    return;
  }
  // A page can post a value of any type. One that is not a string is read as empty text, which
  // does not parse, and so gets the "invalid" refusal.
  gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto read = read_bridge_message(text == nullptr ? std::string_view("") : std::string_view(text));
  // Can go already, because the message and the error both hold strings of their own.
  g_free(text);
  if (!read) {
    velm::log::warn(*bridge_log(), "page call refused", velm::log::kv("window", window.label),
                    velm::log::kv("error", read.error()));
    answer(false, refusal("invalid", read.error()));
    return;
  }
  if (auto* invoke = std::get_if<InvokeMessage>(&*read)) {
    if (!ipc_handler_) {
      answer(false, refusal("internal", "no command handler"));
      return;
    }
    // Moves the command, its arguments and the answer away; none of them may be used after this
    // call.
    ipc_handler_(PageCall{window.label, document_url, std::move(invoke->command),
                          std::move(invoke->args_json), std::move(answer)});
    return;
  }
  if (auto* listen = std::get_if<ListenMessage>(&*read)) {
    if (listen->listening) {
      // Entered before the answer is sent, so once the page's listen() resolves its events are on
      // their way. The set holds a name once, and an unlisten for a name it does not hold is
      // answered as a success too.
      window.listening.insert(std::move(listen->event));
    } else if (const auto it = window.listening.find(listen->event); it != window.listening.end()) {
      window.listening.erase(it);
    }
    answer(true, "null");
    return;
  }
  const auto& op = std::get<WindowMessage>(*read);
  // Window operations are checked under their command name, so a page's "setSize" needs
  // "shell:window.set_size" to be allowed for this window's label.
  auto allowed = check_call(app_capability(), window.label, true, window_op_command(op.op));
  if (!allowed) {
    answer(false, refusal("forbidden", allowed.error().message));
    return;
  }
  bool ok = true;
  std::string json = answer_window_op(window, op, ok);
  answer(ok, std::move(json));
}

// Returns the JSON for the reply. `ok` has to be true on entry, as it is only ever set to false,
// when an operation fails; the text is then the refusal.
std::string GtkShell::answer_window_op(ShellWindow& window, const WindowMessage& message, bool& ok) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.window));
  // Starts as a success, so operations that cannot fail need not set it.
  WindowResult done;
  switch (message.op) {
    case WindowOp::scale_factor:
      return fmt::format("{}", scale);
    case WindowOp::outer_position: {
      // Used without a check because the label is that of a window still in windows_, so the
      // look-up finds it.
      const GdkPoint position = *outer_position(window.label);
      // The doubled braces are fmt's way to write single ones: 200 and 100 give {"x":200,"y":100}.
      return fmt::format(R"({{"x":{},"y":{}}})", position.x, position.y);
    }
    case WindowOp::outer_size: {
      const PhysicalSize size = *outer_size(window.label);
      return fmt::format(R"({{"width":{},"height":{}}})", size.width, size.height);
    }
    case WindowOp::set_size:
      // The reader has only made sure that the numbers are finite; the range is checked by
      // set_size, whose error becomes the page's rejection.
      done = set_size(window.label, {message.a, message.b});
      break;
    case WindowOp::set_position:
      done = set_position(window.label, {message.a, message.b});
      break;
    case WindowOp::start_dragging:
      // GTK starts a drag only from a real button press, with its button, place and time. With no
      // press noted nothing moves, and the page still gets a success.
      if (window.press_button != 0) {
        gtk_window_begin_move_drag(window.window, static_cast<gint>(window.press_button),
                                   window.press_x, window.press_y, window.press_time);
      }
      break;
    case WindowOp::toggle_maximize:
      if (gtk_window_is_maximized(window.window)) {
        gtk_window_unmaximize(window.window);
      } else {
        gtk_window_maximize(window.window);
      }
      break;
  }
  if (done) return "null";
  ok = false;
  return refusal("window", done.error());
}

void GtkShell::open_external(std::string_view url) {
  if (!options_.opener) return;
  if (auto opened = options_.opener->open_url(url); !opened) {
    velm::log::warn(*log(), "open url failed", velm::log::kv("error", opened.error()));
  }
}

bool GtkShell::close_requested(ShellWindow& window) {
  // Without a handler the answer is false and the window closes.
  return close_handler_ && close_handler_(window.label);
}

void GtkShell::window_destroyed(ShellWindow& window) {
  const auto it = windows_.find(window.label);
  if (it == windows_.end()) return;
  // The record leaves the map at once but lives until this method returns, since `window` refers
  // to it. With the entry gone, the test for the last window counts only the others, and the exit
  // handler no longer finds this label.
  auto record = std::move(it->second);
  windows_.erase(it);
  // The content manager may outlive the view: no late page call may reach
  // the record that goes now.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(record->view), record.get());
  // The last window closed by the user ends the program, as an exit request.
  if (windows_.empty() && loop_ != nullptr) handle_exit_request(ExitRequest{});
}

// The windows share one web process: when it ends, each of them hears it
// and loads its page again where it was (the pages fetch their state as
// they load). Should the new process end again at once, the pages are left
// as they are and the user is told, rather than reloading without end.
void GtkShell::page_process_ended(ShellWindow& window, WebKitWebProcessTerminationReason reason) {
  // The module of the next process says when it is there.
  window.module_ready = false;
  // The monotonic clock, so a change of the system's time cannot shorten or stretch the wait.
  const gint64 now = g_get_monotonic_time();
  // The first end always reloads, as reloaded_at is empty. After a reload, a process that ends 40
  // seconds later counts as "again" and leads to the dialog, while one that lasts 75 seconds gets
  // another reload.
  const bool again = window.reloaded_at && now - *window.reloaded_at < reload_again_after_us;
  velm::log::warn(*log(), "web process ended", velm::log::kv("window", window.label),
                  velm::log::kv("reason", termination_reason(reason)), velm::log::kv("reload", !again));
  if (!again) {
    window.reloaded_at = now;
    webkit_web_view_reload(window.view);
    return;
  }
  // Each window reports the same ended process, so the first one opens the dialog and the rest
  // find it there.
  if (pages_lost_dialog_ != nullptr) return;
  const PagesLostTexts& texts = pages_lost_texts(ui_language_ ? ui_language_() : std::string());
  // The texts go in through "%s", so that a percent sign in a translation is not read as a format.
  // The temporary strings supply the terminator a string_view lacks, and GTK copies them before
  // they go.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             std::string(texts.title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(texts.detail).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), std::string(texts.quit).c_str(), GTK_RESPONSE_CLOSE,
                         std::string(texts.retry).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(product_name).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(on_pages_lost_response), this);
  pages_lost_dialog_ = GTK_WINDOW(dialog);
  gtk_widget_show(dialog);
}

void GtkShell::pages_lost_answered(bool retry) {
  // Cleared as it is destroyed, so the next loss can open a dialog again and the destructor does
  // not destroy this one twice.
  if (pages_lost_dialog_ != nullptr) gtk_widget_destroy(GTK_WIDGET(std::exchange(pages_lost_dialog_, nullptr)));
  if (!retry) return;
  // A fresh start: a process still ending as the user chose gets its reload.
  for (const auto& [label, window] : windows_) {
    window->reloaded_at.reset();
    webkit_web_view_reload(window->view);
  }
}

std::optional<std::string> light_variant(std::string_view theme) {
  // The first form is how GTK_THEME names a variant, the others are endings of theme names:
  // "Yaru-dark" gives "Yaru". The size test keeps a bare "-dark" from turning into an empty name,
  // and a name without such an ending gives nothing, which callers take as "leave it".
  for (const std::string_view dark : {":dark", "-dark", "-Dark"}) {
    if (theme.size() > dark.size() && theme.ends_with(dark)) return std::string(theme.substr(0, theme.size() - dark.size()));
  }
  return std::nullopt;
}

}  // namespace gtk

GtkShellOptions gtk_shell_options_from_environment(std::shared_ptr<platform::Opener> opener) {
  const std::string app(identifier);
  GtkShellOptions options;
  options.data_dir = std::filesystem::path(g_get_user_data_dir()) / app / "webview";
  options.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / app / "webview";
  const char* automation = std::getenv("VELM_AUTOMATION");
  // Exactly "1": other values, "true" among them, leave automation off.
  options.automation = automation != nullptr && std::string_view(automation) == "1";
  std::error_code error;
  // Asks the kernel for the program's own path, so the folder is found whatever the working
  // directory is. If that fails the folder stays empty, and make_context then sets none.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) options.web_extensions_dir = program.parent_path() / "web-extensions";
  options.opener = std::move(opener);
  options.light_theme = std::ranges::any_of(
      window_configs(), [](const WindowConfig& window) { return window.theme == WindowTheme::light; });
  return options;
}

std::expected<std::unique_ptr<Shell>, std::string> open_gtk_shell(GtkShellOptions options) {
  // The overlay's placement and the shortcuts need X11 calls; Wayland has none.
  setenv("GDK_BACKEND", "x11", 1);
  if (options.light_theme) gtk::prefer_light_theme_environment();
  // The checking form reports a missing display to us, where plain gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("cannot open the display (is DISPLAY set and an X server running?)");
  }
  // The settings object exists only once GTK has opened the display, so this half of the light
  // theme has to wait until here.
  if (options.light_theme) gtk::hold_light_theme(gtk_settings_get_default());
  gtk::set_default_icon();
  return std::make_unique<gtk::GtkShell>(std::move(options));
}

}  // namespace velm::desktop
