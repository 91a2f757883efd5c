// One run of the shell, or of a bare WebKitGTK program as its yardstick,
// showing the same pages from the same asset bytes. Started by shell_bench
// on its private display; prints one line of figures and exits.
//
//   velm_gtk_bench_host shell|bare paint|memory|ipc|events
//   velm_gtk_bench_host bare idle
//   velm_gtk_bench_host bare meeting <seconds> <tape.json>
//
// Both hosts do the same work: the three windows of the configuration in one
// web process, every page call answered with null, and events handed to the
// pages' own handlers (the shell through its module, the bare host by a
// script per event, the cheapest way a plain WebKitGTK program has).
//
// Figures come on one line beginning "figures:" (the log may write too);
// "self" is this process, "pages" its WebKit helpers.
// paint:  main page painted        -> "cpu_ms=<n> pss_kb=<n>"
// memory: three pages painted      -> "cpu_ms=<n> pss_kb=<n>"
// ipc:    (shell) 2000 calls       -> "p50_us=<n> p99_us=<n> mean_us=<n>"
// idle:   (bare) 10 s to settle, 60 s at rest -> "cpu_ms=<n> pss_kb=<n>"
// events: 3 s to settle, 5 s idle, 5 s at 50 a second
//         -> "idle_self_ms=<n> idle_pages_ms=<n> busy_self_ms=<n> busy_pages_ms=<n>"
// meeting: (bare) the meeting bench's tape of the program's meeting played
//         over and over for <seconds>: the main page opened where the
//         program's was, the overlay shown when the program's was, the pages'
//         calls answered as the program answered them, the events sent at the
//         times it sent them (a later pass's lines as new, later lines);
//         "figures: page process crashed" (or "ended") when it went early.
//         Each minute "minute: n=<n> self_ms=<n> pages_ms=<n> pages_pss_kb=<n>"
//         and "nodes: n=<n> main=<n> overlay=<n> main_route=<hash>" (the
//         pages' DOM sizes, the main page's route), then "figures: done";
//         "unanswered: <command> <arguments>" for a page call the tape has no
//         answer for.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "bench_stats.h"
#include "fixture_pages.h"
#include "gtk_shell_impl.h"
#include "private_display.h"
#include "velm/desktop/app_config.h"
#include "velm/desktop/gtk_shell.h"
#include "velm/shared-types/json_write.h"

namespace velm::desktop {
#ifdef VELM_BENCH_REAL_PAGES
const AssetTableDescription& embedded_assets();
const AssetTableDescription& bench_table() { return embedded_assets(); }
#else
const AssetTableDescription& bench_table() { return gtk_fixture_assets(); }
#endif
}  // namespace velm::desktop

namespace {

using namespace velm::desktop;
using bench::cpu_ms_of;

// CPU time (ms) and proportional memory (kB) of a process or a group.
struct Usage {
  long cpu_ms = 0;
  long pss_kb = 0;
};

Usage usage_of(pid_t pid) {
  Usage usage{cpu_ms_of(pid)};
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) usage.pss_kb = std::stol(line.substr(4));
  }
  return usage;
}

// This process's WebKit helpers (web and network processes).
Usage pages_usage() {
  Usage total;
  for (const pid_t child : gtk::testing::child_processes(getpid())) {
    const Usage part = usage_of(child);
    total.cpu_ms += part.cpu_ms;
    total.pss_kb += part.pss_kb;
  }
  return total;
}

// The helpers' CPU alone: walking their memory maps for the PSS figure
// costs this process some ms each time, which would count as its own.
long pages_cpu_ms() {
  long total = 0;
  for (const pid_t child : gtk::testing::child_processes(getpid())) total += cpu_ms_of(child);
  return total;
}

Usage total_usage() {
  const Usage self = usage_of(getpid());
  const Usage pages = pages_usage();
  return {self.cpu_ms + pages.cpu_ms, self.pss_kb + pages.pss_kb};
}

// Resolves once the document has loaded and, in a shown window, its root
// (when it has one) holds content and two frames have been drawn. A hidden
// window draws no frames.
constexpr std::string_view painted_script = R"JS(
  if (document.readyState !== "complete") await new Promise((r) => addEventListener("load", r, { once: true }));
  if (document.hidden) return true;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const root = document.getElementById("root");
  while (root && root.childElementCount === 0) await frame();
  await frame();
  await frame();
  return true;)JS";

// Runs `body` in the view's page once its document is committed; `done`
// gets the result as text.
void when_committed(WebKitWebView* view, std::string body, std::function<void(std::string)> done) {
  struct Job {
    std::string body;
    std::function<void(std::string)> done;
    gulong handler = 0;
  };
  auto* job = new Job{std::move(body), std::move(done)};
  job->handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* job = static_cast<Job*>(data);
    g_signal_handler_disconnect(v, job->handler);
    webkit_web_view_call_async_javascript_function(
        v, job->body.data(), static_cast<gssize>(job->body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::fprintf(stderr, "bench host: %s\n", error->message);
            std::exit(1);
          }
          gchar* text = jsc_value_to_string(value);
          job->done(text);
          g_free(text);
          g_object_unref(value);
        },
        job);
  }), job);
}

void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const EmbeddedAssets*>(data);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  auto bytes = assets.get(path);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* kept = new std::vector<std::uint8_t>(std::move(*bytes));
  GBytes* data_bytes = g_bytes_new_with_free_func(kept->data(), kept->size(), +[](gpointer p) {
    delete static_cast<std::vector<std::uint8_t>*>(p);
  }, kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
  const char* type = path.ends_with(".html") ? "text/html" : path.ends_with(".js") ? "text/javascript"
                     : path.ends_with(".css") ? "text/css" : "application/octet-stream";
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data_bytes)), type);
  g_object_unref(stream);
  g_bytes_unref(data_bytes);
}

// The yardstick's stand-in for the program's bridge: every call answers
// null, as the shell's handler does in these runs, and events reach the
// pages' handlers through the same `__emit` entry. A page's first handler
// of an event tells the host, as the bridge tells the shell: the host sends
// events only to pages that asked, from the moment they ask.
constexpr std::string_view bare_internals = R"JS((() => {
  if (window.top !== window) return;
  const listeners = new Map();
  const none = () => Promise.resolve(null);
  // The program's answers where a tape holds them (the meeting probe); a
  // call the tape cannot answer is told to the host, as the page would not
  // draw what the program's page drew.
  const replies = window.__benchReplies;
  const answer = (command, args) => {
    if (!replies) return null;
    if (command in replies) return structuredClone(replies[command]);
    window.webkit.messageHandlers.velmunanswered.postMessage(`${command} ${JSON.stringify(args)}`);
    return null;
  };
  window.__VELM_INTERNALS__ = Object.freeze({
    platform: "linux",
    invoke: (command, args) => Promise.resolve(answer(command, args)),
    listen(event, handler) {
      if (!listeners.has(event)) {
        listeners.set(event, new Set());
        window.webkit.messageHandlers.velmlisten.postMessage(String(event));
      }
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    // The window as the program's shell gives it: physical positions and
    // sizes read, logical ones set (the overlay fits its height to its lines).
    window: Object.freeze({
      scaleFactor: () => Promise.resolve(window.devicePixelRatio),
      outerPosition: () => Promise.resolve({ x: window.screenX * window.devicePixelRatio, y: window.screenY * window.devicePixelRatio }),
      outerSize: () => Promise.resolve({ width: window.outerWidth * window.devicePixelRatio, height: window.outerHeight * window.devicePixelRatio }),
      setSize: (width, height) => Promise.resolve(window.webkit.messageHandlers.velmwindow.postMessage(["size", width, height])),
      setPosition: (x, y) => Promise.resolve(window.webkit.messageHandlers.velmwindow.postMessage(["position", x, y])),
    }),
    __emit(event, payloadText) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      const payload = JSON.parse(payloadText);
      for (const handler of [...handlers]) {
        try { handler(payload); } catch (error) { console.error("[ipc] event handler failed", event, error); }
      }
    },
  });
})();)JS";

// The events each bare page asked for.
std::map<WebKitWebView*, std::set<std::string, std::less<>>> bare_listeners;

void on_bare_listen(WebKitUserContentManager*, WebKitJavascriptResult* event, gpointer view) {
  gchar* name = jsc_value_to_string(webkit_javascript_result_get_js_value(event));
  bare_listeners[static_cast<WebKitWebView*>(view)].insert(name);
  g_free(name);
}

// A page's window sized or moved, as the shell does it.
void on_bare_window(WebKitUserContentManager*, WebKitJavascriptResult* call, gpointer view) {
  JSCValue* args = webkit_javascript_result_get_js_value(call);
  const auto number = [args](guint index) {
    JSCValue* value = jsc_value_object_get_property_at_index(args, index);
    const int out = static_cast<int>(jsc_value_to_double(value));
    g_object_unref(value);
    return out;
  };
  JSCValue* what = jsc_value_object_get_property_at_index(args, 0);
  gchar* op = jsc_value_to_string(what);
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  if (std::string_view(op) == "size") {
    gtk_window_resize(window, number(1), number(2));
  } else {
    gtk_window_move(window, number(1), number(2));
  }
  g_free(op);
  g_object_unref(what);
}

// Each call the tape has no answer for, with its arguments, once.
void on_bare_unanswered(WebKitUserContentManager*, WebKitJavascriptResult* call, gpointer) {
  static std::set<std::string, std::less<>> told;
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(call));
  if (told.insert(text).second) {
    std::printf("unanswered: %s\n", text);
    std::fflush(stdout);
  }
  g_free(text);
}

// Hands `event` to each bare page that asked for it, by one script a page.
void emit_bare(std::string_view event, const std::string& payload) {
  std::string script = "window.__VELM_INTERNALS__.__emit(";
  velm::json::append_string(script, event);
  script.push_back(',');
  velm::json::append_string(script, payload);
  script.append(");");
  for (const auto& [page, events] : bare_listeners) {
    if (!events.contains(event)) continue;
    webkit_web_view_evaluate_javascript(page, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// The program's meeting as the meeting bench recorded it in the main page.
struct Tape {
  struct Event {
    std::int64_t at_ms;  // from the tape's start
    std::string name;
    std::string payload;
  };
  std::string replies;  // the page calls' answers, a JSON object by command
  std::string route;    // where the program's main page was, e.g. "#/live"
  bool overlay_shown = false;  // the program's overlay was popped out
  std::vector<Event> events;
  std::int64_t length_ms = 0;  // one pass; the next starts after it
};

Tape read_tape(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::object tape = boost::json::parse(text.str()).as_object();
  Tape out;
  out.replies = boost::json::serialize(tape.at("replies"));
  out.route = std::string(tape.at("route").as_string());
  out.overlay_shown = tape.at("overlayShown").as_bool();
  for (const auto& item : tape.at("events").as_array()) {
    const auto& event = item.as_array();
    out.events.push_back({event.at(0).to_number<std::int64_t>(), std::string(event.at(1).as_string()),
                          std::string(event.at(2).as_string())});
  }
  out.length_ms = tape.at("lengthMs").to_number<std::int64_t>();
  return out;
}

// A later pass's lines are new lines that come later: each segment id gets
// the pass number and its times move by the passes before it, so that the
// pages add them at the end as they did the program's.
std::string in_pass(const Tape::Event& event, std::int64_t pass, std::int64_t length_ms) {
  if (pass == 0 || event.name != "session:segment") return event.payload;
  boost::json::value payload = boost::json::parse(event.payload);
  boost::json::object& segment = payload.at("segment").as_object();
  segment["id"] = fmt::format("{}~{}", std::string_view(segment.at("id").as_string()), pass);
  for (const std::string_view key : {"startMs", "endMs"}) {
    if (segment.at(key).is_number()) segment[key] = segment.at(key).to_number<std::int64_t>() + pass * length_ms;
  }
  return boost::json::serialize(payload);
}

// The yardstick: plain web views in one web process, each with its own
// content manager as the shell makes them, on a scheme that hands out the
// same bytes. With a tape, the pages get its answers, the main page opens
// where the program's was and the overlay shows when the program's did.
std::vector<WebKitWebView*> open_bare(const EmbeddedAssets& assets, const Tape* tape = nullptr) {
  const std::string replies = tape != nullptr ? tape->replies : "undefined";
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "velm", serve_bare, const_cast<EmbeddedAssets*>(&assets), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "velm");
  WebKitUserScript* script = webkit_user_script_new(bare_internals.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  const std::string replies_script = "window.__benchReplies = " + replies + ";";
  WebKitUserScript* answers = webkit_user_script_new(replies_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  std::vector<WebKitWebView*> views;
  for (const WindowConfig& config : window_configs()) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(content, answers);
    webkit_user_content_manager_add_script(content, script);
    auto* view = WEBKIT_WEB_VIEW(
        views.empty() ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     nullptr)
                      : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", views.front(), "user-content-manager",
                                     content, nullptr));
    g_signal_connect(content, "script-message-received::velmlisten", G_CALLBACK(on_bare_listen), view);
    webkit_user_content_manager_register_script_message_handler(content, "velmlisten");
    g_signal_connect(content, "script-message-received::velmwindow", G_CALLBACK(on_bare_window), view);
    webkit_user_content_manager_register_script_message_handler(content, "velmwindow");
    g_signal_connect(content, "script-message-received::velmunanswered", G_CALLBACK(on_bare_unanswered), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "velmunanswered");
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    const std::string_view route = tape != nullptr && config.label == "main" ? tape->route : std::string_view();
    webkit_web_view_load_uri(view, fmt::format("velm://localhost/{}{}", config.url, route).c_str());
    if (config.visible || (config.label == "overlay" && tape != nullptr && tape->overlay_shown)) gtk_widget_show(window);
    views.push_back(view);
  }
  webkit_user_script_unref(script);
  webkit_user_script_unref(answers);
  return views;
}

void finish(std::string line) {
  std::printf("figures: %s\n", line.c_str());
  std::fflush(stdout);
  // WebKit's helpers would outlive a quick exit and write into the
  // display's folder as it goes.
  for (const pid_t child : gtk::testing::child_processes(getpid())) kill(child, SIGTERM);
  while (!gtk::testing::child_processes(getpid()).empty()) {
    // Waits for the helpers to end; they cannot signal us.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::_Exit(0);
}

// Calls each page's `done` once every one of the views has painted.
void after_paint(const std::vector<WebKitWebView*>& views, std::function<void()> done) {
  auto remaining = std::make_shared<std::size_t>(views.size());
  for (WebKitWebView* view : views) {
    when_committed(view, std::string(painted_script), [remaining, done](std::string) {
      if (--*remaining == 0) done();
    });
  }
}

// Every call timed on its own: the percentiles are of single round trips.
// The page's clock ticks in whole milliseconds here, so the mean over all
// calls gives the finer figure.
constexpr std::string_view ipc_script = R"JS(
  await new Promise((r) => requestAnimationFrame(r));
  const calls = [];
  const first = performance.now();
  for (let i = 0; i < 2000; ++i) {
    const start = performance.now();
    await window.__VELM_INTERNALS__.invoke("bench_noop", {});
    calls.push(performance.now() - start);
  }
  const mean = (performance.now() - first) / calls.length;
  calls.sort((a, b) => a - b);
  const at = (q) => Math.round(calls[Math.floor(q * (calls.length - 1))] * 1000);
  return `p50_us=${at(0.5)} p99_us=${at(0.99)} mean_us=${Math.round(mean * 1000)}`;)JS";

// A live line as the engine sends it: ten updates of one line, the last one
// final, then the next line. The pages' own handlers read every field.
std::string segment_payload(int tick) {
  const int line = tick / 10;
  const bool final = tick % 10 == 9;
  const std::string_view source = "We should move the launch to the second week of March.";
  const std::string_view target = "我们应该把发布推迟到三月的第二周。";
  return fmt::format(
      R"({{"segment":{{"id":"seg-{:04}","stream":"them","speaker":null,"sourceLang":"en","targetLang":"zh",)"
      R"("sourceText":"{}","targetText":"{}","polishedTarget":null,"stability":"{}","startMs":{},)"
      R"("endMs":{},"glossaryHits":[],"spoken":false}}}})",
      line, source.substr(0, source.size() * static_cast<std::size_t>(tick % 10 + 1) / 10), target,
      final ? "final" : "partial", line * 4000, final ? std::to_string(line * 4000 + 3400) : "null");
}

// Hands one segment event to the pages that listen.
using EmitSegment = std::function<void(const std::string& payload)>;

// The pages settle for 3 s (fonts, first timers), then 5 s idle and 5 s of
// events at 50 a second, each phase measured apart for this process and its
// helpers.
void measure_events(EmitSegment emit) {
  struct Phase {
    explicit Phase(EmitSegment emit) : emit(std::move(emit)) {}
    EmitSegment emit;
    int index = 0;  // 0 settle, 1 idle, 2 busy
    int ticks = 0;
    long self_start = 0;
    long pages_start = 0;
    std::string figures;
  };
  static Phase phase(std::move(emit));
  static constexpr int phase_ticks[] = {150, 250, 250};  // of 20 ms
  g_timeout_add(20, +[](gpointer) -> gboolean {
    if (phase.index == 2) phase.emit(segment_payload(phase.ticks));
    if (++phase.ticks < phase_ticks[phase.index]) return G_SOURCE_CONTINUE;
    const long self = cpu_ms_of(getpid());
    const long pages = pages_cpu_ms();
    if (phase.index > 0) {
      const char* name = phase.index == 1 ? "idle" : "busy";
      phase.figures += fmt::format("{}_self_ms={} {}_pages_ms={} ", name, self - phase.self_start, name,
                                   pages - phase.pages_start);
    }
    if (phase.index == 2) {
      finish(phase.figures);
      return G_SOURCE_REMOVE;
    }
    phase.self_start = self;
    phase.pages_start = pages;
    phase.ticks = 0;
    ++phase.index;
    return G_SOURCE_CONTINUE;
  }, nullptr);
}

int run_shell(const EmbeddedAssets& assets, std::string_view probe) {
  GtkShellOptions options = gtk_shell_options_from_environment(nullptr);
  options.web_extensions_dir = VELM_WEB_EXTENSIONS_DIR;
  auto opened = open_gtk_shell(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "bench host: %s\n", opened.error().c_str());
    return 1;
  }
  Shell& shell = **opened;
  shell.set_page_source([&](std::string_view path) { return gtk::testing::serve_page(assets, path); });
  // Every command answers in place, as the in-place commands do.
  shell.set_ipc_handler([](PageCall call) { call.reply(true, "null"); });
  for (const WindowConfig& config : window_configs()) (void)shell.create_window(config);
  auto* gtk_shell = static_cast<gtk::GtkShell*>(&shell);
  WebKitWebView* main = gtk_shell->web_view("main");
  if (probe == "paint") {
    after_paint({main}, [] {
      const Usage usage = total_usage();
      finish(fmt::format("cpu_ms={} pss_kb={}", usage.cpu_ms, usage.pss_kb));
    });
  } else if (probe == "memory") {
    after_paint({main, gtk_shell->web_view("overlay"), gtk_shell->web_view("tray")}, [] {
      const Usage usage = total_usage();
      finish(fmt::format("cpu_ms={} pss_kb={}", usage.cpu_ms, usage.pss_kb));
    });
  } else if (probe == "ipc") {
    after_paint({main}, [main] {
      webkit_web_view_call_async_javascript_function(
          main, ipc_script.data(), static_cast<gssize>(ipc_script.size()), nullptr, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value == nullptr) finish("failed");
            gchar* text = jsc_value_to_string(value);
            finish(text);
          },
          nullptr);
    });
  } else {
    after_paint({main, gtk_shell->web_view("overlay"), gtk_shell->web_view("tray")}, [&shell] {
      measure_events([&shell](const std::string& payload) { (void)shell.emit(std::nullopt, "session:segment", payload); });
    });
  }
  return shell.run([] {});
}

// The bare host's events: one script per event into each page that has
// asked for them.
void measure_bare_events() {
  measure_events([](const std::string& payload) { emit_bare("session:segment", payload); });
}

// The number of elements in the main page's and the overlay's DOM, and the
// main page's route, printed as one "nodes:" line once both answered.
void print_nodes(const std::vector<WebKitWebView*>& views, int minute) {
  struct Count {
    int minute;
    int remaining = 2;
    std::array<std::string, 2> nodes{"-1 -", "-1 -"};
  };
  struct Ask {
    std::shared_ptr<Count> count;
    std::size_t index;
  };
  auto count = std::make_shared<Count>(Count{minute});
  constexpr std::string_view script = "`${document.getElementsByTagName('*').length} ${location.hash || '#/'}`";
  for (std::size_t index = 0; index < 2; ++index) {
    webkit_web_view_evaluate_javascript(
        views[index], script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value != nullptr) {
            gchar* text = jsc_value_to_string(value);
            ask->count->nodes[ask->index] = text;
            g_free(text);
            g_object_unref(value);
          }
          if (--ask->count->remaining > 0) return;
          const std::string& main = ask->count->nodes[0];
          const std::size_t space = main.find(' ');
          std::printf("nodes: n=%d main=%s overlay=%s main_route=%s\n", ask->count->minute,
                      main.substr(0, space).c_str(), ask->count->nodes[1].substr(0, ask->count->nodes[1].find(' ')).c_str(),
                      main.substr(space + 1).c_str());
          std::fflush(stdout);
        },
        new Ask{count, index});
  }
}

// One minute's "minute:" and "nodes:" lines; CPU counts from the start.
void print_minute(const std::vector<WebKitWebView*>& views, int minute) {
  const Usage self = usage_of(getpid());
  const Usage pages = pages_usage();
  std::printf("minute: n=%d self_ms=%ld self_pss_kb=%ld pages_ms=%ld pages_pss_kb=%ld\n", minute, self.cpu_ms,
              self.pss_kb, pages.cpu_ms, pages.pss_kb);
  std::fflush(stdout);
  print_nodes(views, minute);
}

// Plays the tape over and over for `seconds`, with the figures each minute.
void replay_meeting(Tape tape, std::vector<WebKitWebView*> views, int seconds) {
  struct Replay {
    Tape tape;
    std::vector<WebKitWebView*> views;
    std::int64_t seconds;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::size_t next = 0;
    std::int64_t pass = 0;
    int minute = 0;
  };
  static Replay replay{std::move(tape), std::move(views), seconds};
  print_minute(replay.views, 0);
  g_timeout_add(5, +[](gpointer) -> gboolean {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - replay.start).count();
    while (true) {
      if (replay.next == replay.tape.events.size()) {
        replay.next = 0;
        ++replay.pass;
      }
      const Tape::Event& event = replay.tape.events[replay.next];
      if (event.at_ms + replay.pass * replay.tape.length_ms > elapsed) break;
      emit_bare(event.name, in_pass(event, replay.pass, replay.tape.length_ms));
      ++replay.next;
    }
    if (elapsed < (replay.minute + 1) * 60'000) return G_SOURCE_CONTINUE;
    print_minute(replay.views, ++replay.minute);
    if (replay.minute * 60 < replay.seconds) return G_SOURCE_CONTINUE;
    // The last DOM count answers before the host goes.
    g_timeout_add_seconds(2, +[](gpointer) -> gboolean {
      finish("done");
      return G_SOURCE_REMOVE;
    }, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// The yardstick of the program at rest (idle_bench): what the pages cost
// once settled, with nothing happening.
void measure_idle() {
  static Usage start;
  g_timeout_add_seconds(10, +[](gpointer) -> gboolean {
    start = total_usage();
    g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
      const Usage end = total_usage();
      finish(fmt::format("cpu_ms={} pss_kb={}", end.cpu_ms - start.cpu_ms, end.pss_kb));
      return G_SOURCE_REMOVE;
    }, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

int run_bare(const EmbeddedAssets& assets, std::string_view probe, char** rest) {
  if (probe == "meeting") {
    Tape tape = read_tape(rest[1]);
    auto views = open_bare(assets, &tape);
    // The software renderer has been seen to bring the page process down
    // under load; the minutes after it would measure no pages at all.
    const auto ended = +[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
      finish(reason == WEBKIT_WEB_PROCESS_CRASHED ? "page process crashed" : "page process ended");
    };
    g_signal_connect(views.front(), "web-process-terminated", G_CALLBACK(ended), nullptr);
    after_paint(views, [tape = std::move(tape), views, seconds = std::atoi(rest[0])]() mutable {
      replay_meeting(std::move(tape), views, seconds);
    });
    gtk_main();
    return 0;
  }
  auto views = open_bare(assets);
  if (probe == "events") {
    after_paint(views, [] { measure_bare_events(); });
  } else if (probe == "idle") {
    after_paint(views, [] { measure_idle(); });
  } else {
    // "paint" waits for the main page, "memory" for all three.
    const std::vector<WebKitWebView*> waited = probe == "paint" ? std::vector{views.front()} : views;
    after_paint(waited, [] {
      const Usage usage = total_usage();
      finish(fmt::format("cpu_ms={} pss_kb={}", usage.cpu_ms, usage.pss_kb));
    });
  }
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool meeting = argc == 5 && std::string_view(argv[1]) == "bare" && std::string_view(argv[2]) == "meeting";
  if (argc != 3 && !meeting) {
    std::fprintf(stderr, "usage: velm_gtk_bench_host shell|bare paint|memory|ipc|events\n"
                         "       velm_gtk_bench_host bare meeting <seconds> <tape.json>\n");
    return 2;
  }
  const EmbeddedAssets assets(bench_table());
  const std::string_view mode = argv[1];
  return mode == "bare" ? run_bare(assets, argv[2], argv + 3) : run_shell(assets, argv[2]);
}
