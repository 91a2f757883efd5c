// The shell against a real X server (Xvfb) and real web views: windows,
// pages from memory with their policy, the bridge both ways, the guards.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gtk_shell_impl.h"
#include "velm/desktop/asset_table.h"
#include "velm/desktop/embedded_assets.h"
#include "velm/desktop/native_texts.h"
#include "velm/velm-platform/opener.h"
#include "fixture_pages.h"
#include "window_manager.h"
#include "xvfb.h"

// Last: Xlib's macros would rename what the headers above declare; its
// `Bool` would rename the test framework's.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Bool

// Fontconfig's caches and JavaScriptCore's per-thread data live until the
// process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}


namespace velm::desktop::gtk {
namespace {

const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new testing::XvfbEnvironment);

// An upper bound for a condition that a loaded machine reaches much sooner;
// passing it fails the test instead of hanging it.
constexpr auto bound = std::chrono::seconds(90);

class GtkShellTest : public ::testing::Test {
 public:
  explicit GtkShellTest(const AssetTableDescription& table = gtk_fixture_assets()) : assets_(table) {}

 protected:
  void SetUp() override {
    opener_ = std::make_shared<platform::RecordingOpener>();
    GtkShellOptions options = gtk_shell_options_from_environment(opener_);
    options.web_extensions_dir = with_module_ ? VELM_WEB_EXTENSIONS_DIR : "";
    auto opened = open_gtk_shell(std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    shell_.reset(static_cast<GtkShell*>(opened->release()));
    shell_->set_page_source([this](std::string_view path) { return serve(path); });
  }

  std::optional<PageResponse> serve(std::string_view path) {
    requested_.emplace_back(path);
    return testing::serve_page(assets_, path);
  }

  void open_windows() {
    for (const WindowConfig& config : window_configs()) {
      ASSERT_TRUE(shell_->create_window(config)) << config.label;
      watch_loads(config.label);
    }
    for (const WindowConfig& config : window_configs()) {
      wait_loaded(config.label, page_origin);
      // The document stays: asking it again is safe now.
      until("the page script of " + std::string(config.label) + " listens",
            [&] { return js(config.label, "return window.listening === true") == "true"; });
    }
  }

  // Notes when the window's current load has finished. The load starts on
  // the next turn of the loop, so watching right after creation sees it.
  void watch_loads(std::string_view label) {
    bool& finished = loaded_[std::string(label)];
    finished = false;
    g_signal_connect(shell_->web_view(label), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                       *static_cast<bool*>(flag) = event == WEBKIT_LOAD_FINISHED;
                     }),
                     &finished);
  }

  // Waits without scripts (one sent while a document is replaced is lost)
  // until the window's document at `url_prefix` has loaded.
  void wait_loaded(std::string_view label, std::string_view url_prefix) {
    WebKitWebView* view = shell_->web_view(label);
    const bool& finished = loaded_[std::string(label)];
    until("the page of " + std::string(label) + " loaded", [&] {
      const char* uri = webkit_web_view_get_uri(view);
      return finished && uri != nullptr && std::string_view(uri).starts_with(url_prefix);
    });
  }

  // Runs the main loop until `done` holds.
  template <class Done>
  void until(const std::string& what, Done done) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // Wakes the loop now and then to look at the bound.
    const guint tick = g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        g_source_remove(tick);
        FAIL() << what << " did not happen";
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
  }

  // Runs `body` as an async function in the window's page; its result as
  // JSON text, or "error: ..." when it threw.
  std::string js(std::string_view label, std::string_view body) {
    // JSON.stringify keeps the members in their order; the script API's own
    // JSON text does not.
    const std::string wrapped =
        fmt::format("return JSON.stringify(await (async () => {{ {} }})()) ?? 'undefined'", body);
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_call_async_javascript_function(
        shell_->web_view(label), wrapped.data(), static_cast<gssize>(wrapped.size()), nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* view, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), async, &error);
          if (value == nullptr) {
            out->text = std::string("error: ") + error->message;
            g_error_free(error);
          } else {
            gchar* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        &result);
    until("a script in " + std::string(label), [&] { return result.done; });
    return result.text;
  }

  GtkWindow* window_of(std::string_view label) const { return shell_->find(label)->window; }

  bool with_module_ = true;  // the web processes load the shell's module
  std::shared_ptr<platform::RecordingOpener> opener_;
  std::unique_ptr<GtkShell> shell_;
  EmbeddedAssets assets_;
  std::vector<std::string> requested_;
  std::map<std::string, bool> loaded_;  // by window: its current load has finished
};

TEST_F(GtkShellTest, WindowsOpenWithTheirPagesServedFromMemoryUnderThePolicy) {
  open_windows();
  EXPECT_EQ(shell_->is_visible("main"), true);
  EXPECT_EQ(shell_->is_visible("overlay"), false);
  EXPECT_EQ(shell_->is_visible("tray"), false);
  auto* main = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("main"))));
  auto* overlay = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell_->web_view("overlay"))));
  EXPECT_STREQ(gtk_window_get_title(main), "Velmora");
  EXPECT_TRUE(gtk_window_get_decorated(main));
  EXPECT_FALSE(gtk_window_get_decorated(overlay));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(overlay));
  for (const char* label : {"main", "overlay", "tray"}) {
    EXPECT_EQ(js(label, "return document.documentElement.dataset.window"), fmt::format("\"{}\"", label));
    EXPECT_EQ(js(label, "return location.href"),
              fmt::format("\"velm://localhost/{}\"", label == std::string_view("main") ? "index.html"
                                                                                      : std::string(label) + ".html"));
  }
  // The policy came with the page: it allows no eval, and nothing from elsewhere.
  EXPECT_EQ(js("main", "try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
  EXPECT_EQ(js("main", "const s = document.createElement('script'); s.textContent = 'window.inline = 1';"
                       "document.body.append(s); return window.inline === undefined"),
            "true");
  EXPECT_EQ(js("main", "return (await fetch('/missing.js')).status"), "404");
  EXPECT_NE(std::ranges::find(requested_, "/assets/page-T3st0001.js"), requested_.end());
  EXPECT_FALSE(shell_->create_window(window_configs()[0]));  // one window per label
  WindowConfig remote = window_configs()[0];
  remote.label = "remote";
  remote.url = "https://example.com/";
  EXPECT_FALSE(shell_->create_window(remote));
}

TEST_F(GtkShellTest, PageCallsReachTheHandlerAndTheirRepliesComeBack) {
  std::vector<std::string> calls;
  std::vector<std::thread> repliers;
  shell_->set_ipc_handler([&](PageCall call) {
    calls.push_back(call.window + " " + call.document_url + " " + call.command + " " + call.args_json);
    if (call.command == "fail") {
      call.reply(false, R"({"code":"session.not_running","message":"no session"})");
      return;
    }
    // The program answers from its own threads.
    repliers.emplace_back([call = std::move(call)]() mutable { call.reply(true, call.args_json); });
  });
  open_windows();
  EXPECT_EQ(js("main", "return await window.__VELM_INTERNALS__.invoke('echo', {n: 1, s: 'é'})"),
            R"({"n":1,"s":"é"})");
  EXPECT_EQ(js("tray", "try { await window.__VELM_INTERNALS__.invoke('fail', {}); return 'resolved'; }"
                       " catch (e) { return e; }"),
            R"({"code":"session.not_running","message":"no session"})");
  // A message posted as text: its arguments reach the handler as written.
  EXPECT_EQ(js("main", R"(const post = (args) => window.webkit.messageHandlers.velm.postMessage()"
                       R"(`{"kind":"invoke","command":"echo","args":${args}}`).then((r) => JSON.parse(r).ok);)"
                       R"(return [await post('{"a":1,"a":2}'), await post('[1]')];)"),
            "[true,true]");
  for (auto& replier : repliers) replier.join();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       R"(main velm://localhost/index.html echo {"n":1,"s":"é"})",
                       "tray velm://localhost/tray.html fail {}",
                       R"(main velm://localhost/index.html echo {"a":1,"a":2})",
                       "main velm://localhost/index.html echo [1]"}));

  // The window operations the page interface has, answered by the shell.
  EXPECT_EQ(js("overlay", "return await window.__VELM_INTERNALS__.window.scaleFactor()"), "1");
  EXPECT_EQ(js("overlay", "await window.__VELM_INTERNALS__.window.setSize(700, 300); return 1"), "1");
  auto size = shell_->inner_size("overlay");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 700u);
  EXPECT_EQ(size->height, 300u);
  EXPECT_EQ(js("overlay", "return await window.__VELM_INTERNALS__.window.outerSize()"),
            R"({"width":700,"height":300})");
  EXPECT_EQ(js("main", "try { await window.__VELM_INTERNALS__.window.setSize(NaN, 1); } catch (e) { return e.code; }"),
            "\"invalid\"");
}

// Events go to the shell's module in the web process, or as scripts where
// the module is not there.
class EventPathTest : public GtkShellTest, public ::testing::WithParamInterface<bool> {
 protected:
  EventPathTest() { with_module_ = GetParam(); }

  void open_windows() {
    GtkShellTest::open_windows();
    for (const WindowConfig& config : window_configs()) {
      if (with_module_) until("the module runs", [&] { return shell_->find(config.label)->module_ready; });
      EXPECT_EQ(shell_->find(config.label)->module_ready, with_module_);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(ByModuleOrByScript, EventPathTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Module" : "Script"; });

TEST_P(EventPathTest, EventsReachTheWindowsTheyAreSentTo) {
  open_windows();
  // As if the tray's page had never told the shell that it listens: its own
  // handler is there, but nothing is sent to it.
  shell_->find("tray")->listening.clear();
  ASSERT_TRUE(shell_->emit(std::nullopt, "session:segment", R"({"segment":{"id":"s1","text":"</script> \"q\" \\ \u2028"}})"));
  ASSERT_TRUE(shell_->emit("overlay", "session:segment", R"({"segment":{"id":"s2"}})"));
  ASSERT_TRUE(shell_->emit(std::nullopt, "session:status", R"("idle")"));  // nobody listens
  until("the overlay got both events",
        [&] { return js("overlay", "return window.received.length") == "2"; });
  EXPECT_EQ(js("main", "return window.received"), R"([{"segment":{"id":"s1","text":"</script> \"q\" \\ )" "\u2028" R"("}}])");
  EXPECT_EQ(js("tray", "return window.received"), "[]");
  EXPECT_EQ(js("overlay", "return window.received.map((p) => p.segment.id)"), R"(["s1","s2"])");
  EXPECT_FALSE(shell_->emit("settings", "x", "null"));
  // Text that is not UTF-8, or holds a NUL, is refused whole, never cut short.
  EXPECT_FALSE(shell_->emit(std::nullopt, "session:segment", "{\"t\":\"\xff\"}"));
  EXPECT_FALSE(shell_->emit(std::nullopt, "session:segment", std::string_view("{\"t\":\"a\0b\"}", 11)));
}

// Only a window whose document listens to an event gets it: a page that
// starts listening after load gets the next one, one that stops gets no more,
// and a reloaded page is sent what its new document listens to.
TEST_P(EventPathTest, EventsGoOnlyToTheDocumentsThatListen) {
  open_windows();
  const auto listening = [&](const char* label) {
    const auto& events = shell_->find(label)->listening;
    return std::vector<std::string>(events.begin(), events.end());
  };
  const auto received = [&](const char* label, const char* event) {
    return js(label, fmt::format("return (window.got ?? []).filter((e) => e[0] === '{}').map((e) => e[1].n)", event));
  };
  for (const char* label : {"main", "overlay", "tray"}) {
    EXPECT_EQ(listening(label), std::vector<std::string>{"session:segment"}) << label;
  }
  // A second handler and a new event in the main page; one handler more for
  // the same event registers nothing new.
  EXPECT_EQ(js("main", "window.got = []; const keep = (event) => (p) => window.got.push([event, p]);"
                       "window.stopAlert = await window.__VELM_INTERNALS__.listen('app:alert', keep('app:alert'));"
                       "window.stopSecond = await window.__VELM_INTERNALS__.listen('session:segment', keep('session:segment'));"
                       "window.stopThird = await window.__VELM_INTERNALS__.listen('app:alert', keep('app:alert')); return 1"),
            "1");
  EXPECT_EQ(listening("main"), (std::vector<std::string>{"app:alert", "session:segment"}));
  EXPECT_EQ(listening("overlay"), std::vector<std::string>{"session:segment"});
  ASSERT_TRUE(shell_->emit(std::nullopt, "app:alert", R"({"n":1})"));
  EXPECT_EQ(received("main", "app:alert"), "[1,1]");

  // The fixture's own handler goes; the second keeps the event coming.
  EXPECT_EQ(js("main", "window.unlistenSegments(); window.unlistenSegments(); return 1"), "1");
  ASSERT_TRUE(shell_->emit(std::nullopt, "session:segment", R"({"n":2})"));
  EXPECT_EQ(received("main", "session:segment"), "[2]");
  EXPECT_EQ(js("main", "return window.received.length"), "0");
  // Its last handler gone, the main window is sent no more of it; the others are.
  EXPECT_EQ(js("main", "window.stopSecond(); window.stopAlert(); return 1"), "1");
  EXPECT_EQ(js("main", "window.stopThird(); return 1"), "1");
  EXPECT_TRUE(listening("main").empty());
  ASSERT_TRUE(shell_->emit(std::nullopt, "session:segment", R"({"n":3})"));
  ASSERT_TRUE(shell_->emit(std::nullopt, "app:alert", R"({"n":3})"));
  EXPECT_EQ(js("overlay", "return window.received.map((p) => p.n)"), "[2,3]");
  EXPECT_EQ(received("main", "session:segment"), "[2]");
  EXPECT_EQ(received("main", "app:alert"), "[1,1]");
  // Listening again registers again.
  EXPECT_EQ(js("main", "window.got = []; await window.__VELM_INTERNALS__.listen('app:alert',"
                       "(p) => window.got.push(['app:alert', p])); return 1"),
            "1");
  ASSERT_TRUE(shell_->emit("main", "app:alert", R"({"n":4})"));
  EXPECT_EQ(received("main", "app:alert"), "[4]");

  // A reload forgets the old document's events; the new one registers its own.
  loaded_["main"] = false;
  webkit_web_view_reload(shell_->web_view("main"));
  wait_loaded("main", page_origin);
  until("the reloaded page listens", [&] { return js("main", "return window.listening === true") == "true"; });
  EXPECT_EQ(listening("main"), std::vector<std::string>{"session:segment"});
  ASSERT_TRUE(shell_->emit(std::nullopt, "session:segment", R"({"n":5})"));
  EXPECT_EQ(js("main", "return window.received.map((p) => p.n)"), "[5]");
}

TEST_F(GtkShellTest, DocumentsOfAnotherOriginCannotCall) {
  int handled = 0;
  shell_->set_ipc_handler([&](PageCall call) {
    ++handled;
    call.reply(true, "null");
  });
  open_windows();
  // Take the navigation guard away from this one view, as if a foreign
  // document had got into it.
  WebKitWebView* view = shell_->web_view("main");
  ASSERT_GT(g_signal_handlers_block_matched(view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                            g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                            nullptr, shell_->find("main")),
            0u);
  loaded_["main"] = false;
  webkit_web_view_load_html(view, "<html><body>elsewhere</body></html>", "http://foreign.example/");
  wait_loaded("main", "http://foreign.example/");
  EXPECT_EQ(js("main", "try { await window.__VELM_INTERNALS__.invoke('sign_out', {deleteData: true}); return 'ran'; }"
                       " catch (e) { return e.code; }"),
            "\"forbidden\"");
  EXPECT_EQ(js("main", "const r = JSON.parse(await window.webkit.messageHandlers.velm.postMessage("
                       "JSON.stringify({kind: 'window', op: 'setSize', a: 10, b: 10}))); return r.error.code"),
            "\"forbidden\"");
  EXPECT_EQ(handled, 0);
  // Nor can such a document have events sent to it.
  EXPECT_TRUE(shell_->find("main")->listening.empty());
  EXPECT_EQ(js("main", "window.got = [];"
                       "try { await window.__VELM_INTERNALS__.listen('session:segment', (p) => window.got.push(p)); }"
                       " catch (e) { return e.code; }"),
            "\"forbidden\"");
  EXPECT_TRUE(shell_->find("main")->listening.empty());
  ASSERT_TRUE(shell_->emit(std::nullopt, "session:segment", "{}"));
  EXPECT_EQ(js("main", "return window.got.length"), "0");
}

TEST_F(GtkShellTest, WindowsStayOnTheProgramsPagesAndLinksGoToTheOpener) {
  open_windows();
  js("main", "location.href = 'http://foreign.example/'; return 1");
  js("main", "const a = document.createElement('a'); a.href = 'https://example.com/link';"
             "document.body.append(a); a.click(); return 1");
  // Policy decisions come in order: once the link reached the opener, the
  // navigation before it has been refused.
  until("the link reached the opener", [&] { return !opener_->opened().empty(); });
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://example.com/link"}));
  EXPECT_EQ(js("main", "return location.href"), R"("velm://localhost/index.html")");
  EXPECT_EQ(js("main", "return window.pageScriptRan"), "true");  // the same document, not reloaded
}

TEST_F(GtkShellTest, ContextMenusKeepOnlyATextFieldsEditEntries) {
  const auto menu_of = [](std::initializer_list<WebKitContextMenuAction> actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (const auto action : actions) {
      webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                           ? webkit_context_menu_item_new_separator()
                                           : webkit_context_menu_item_new_from_stock_action(action));
    }
    return menu;
  };
  const auto actions_of = [](WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuAction> actions;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
      actions.push_back(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(item->data)));
    }
    return actions;
  };
  constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  WebKitContextMenu* page = menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep,
                                     WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  EXPECT_TRUE(filter_context_menu(page, false));
  WebKitContextMenu* field = menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, sep, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                      WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep,
                                      WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                      sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  EXPECT_FALSE(filter_context_menu(field, true));
  EXPECT_EQ(actions_of(field),
            (std::vector{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                         WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  WebKitContextMenu* bare = menu_of({WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  EXPECT_TRUE(filter_context_menu(bare, true));
  for (auto* menu : {page, field, bare}) g_object_unref(menu);
}

// A click of `button` on the page, pressed and released at once as by a
// quick hand; a right click (3) makes WebKit ask the page, then offer its
// menu through the "context-menu" signal, which the shell answers.
void click(WebKitWebView* view, double x, double y, guint button) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view))));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = button;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

void right_click(WebKitWebView* view, double x, double y) { click(view, x, y, 3); }

bool menu_on_screen() {
  GList* toplevels = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    shown = shown || (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP &&
                      gtk_widget_get_mapped(GTK_WIDGET(window)));
  }
  g_list_free(toplevels);
  return shown;
}

TEST_F(GtkShellTest, ARightClickOffersNoMenuButATextFieldKeepsItsEditMenu) {
  open_windows();
  WebKitWebView* view = shell_->web_view("main");
  int offered = 0;
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return TRUE;
      },
      &offered, nullptr);
  const auto centre_of = [&](const char* id) {
    const std::string box = js("main", fmt::format("const r = document.getElementById('{}').getBoundingClientRect();"
                                                   "return [r.x + r.width / 2, r.y + r.height / 2]", id));
    double x = 0;
    double y = 0;
    EXPECT_EQ(std::sscanf(box.c_str(), "[%lf,%lf]", &x, &y), 2) << box;
    return std::pair{x, y};
  };
  const auto [text_x, text_y] = centre_of("text");
  right_click(view, text_x, text_y);
  until("WebKit offered the page's menu", [&] { return offered == 1; });
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(menu_on_screen());
  const auto [field_x, field_y] = centre_of("field");
  right_click(view, field_x, field_y);
  until("the text field's edit menu is shown", [&] { return offered == 2 && menu_on_screen(); });
  g_signal_remove_emission_hook(signal, hook);
}

TEST_F(GtkShellTest, AProgramStartedForUsersCannotBeDriven) {
  ASSERT_EQ(std::getenv("VELM_AUTOMATION"), nullptr);
  EXPECT_FALSE(webkit_web_context_is_automation_allowed(shell_->context()));
  ASSERT_TRUE(shell_->create_window(window_configs()[0]));
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(shell_->web_view("main")));
}

TEST_F(GtkShellTest, TheLoopEndsWithTheExitRequestThatIsNotHeldBack) {
  std::vector<std::optional<int>> requests;
  std::thread other;
  shell_->set_exit_request_handler([&](const ExitRequest& request) {
    requests.push_back(request.code);
    if (requests.size() > 1) return false;
    // The signal is held back; the program then asks again from its own thread.
    other = std::thread([&] { shell_->request_exit(7); });
    return true;
  });
  bool exit_handler_ran = false;
  shell_->set_exit_handler([&] { exit_handler_ran = true; });
  const int code = shell_->run([&] { raise(SIGTERM); });
  other.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(exit_handler_ran);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{0, 7}));
  EXPECT_FALSE(shell_->post([] {}));
}

// --- what the X server and the window manager hold of the windows ---

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

Window x_window(GtkWindow* window) { return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))); }

// A property of 32-bit items (atoms, cardinals); empty when it is not set.
std::vector<unsigned long> x_property(Window window, const char* name) {
  Display* display = x_display();
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 24, False, AnyPropertyType,
                         &type, &format, &count, &left, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* first = reinterpret_cast<const unsigned long*>(data);
    items.assign(first, first + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

bool has_state(GtkWindow* window, const char* state) {
  const auto states = x_property(x_window(window), "_NET_WM_STATE");
  return std::ranges::find(states, XInternAtom(x_display(), state, False)) != states.end();
}

bool viewable(GtkWindow* window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x_display(), x_window(window), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// Hidden, and let go by the window manager: it deletes WM_STATE or sets it
// to WithdrawnState (0). A window shown again before that may be lost by a
// manager still busy letting it go.
bool withdrawn(GtkWindow* window) {
  const auto state = x_property(x_window(window), "WM_STATE");
  return !viewable(window) && (state.empty() || state[0] == 0);
}

// The root's child that holds `window`: the window manager's frame, or the
// window itself.
Window x_frame(Window window) {
  for (;;) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x_display(), window, &root, &parent, &children, &count) == 0) return None;
    if (children != nullptr) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
}

// Where the server holds `window`'s frame on the screen.
GdkRectangle frame_geometry(GtkWindow* window) {
  Window root = None;
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  XGetGeometry(x_display(), x_frame(x_window(window)), &root, &x, &y, &width, &height, &border, &depth);
  return {x, y, static_cast<int>(width), static_cast<int>(height)};
}

// Whether `upper` is stacked above `lower` on the screen.
bool stacked_above(GtkWindow* upper, GtkWindow* lower) {
  const Window upper_frame = x_frame(x_window(upper));
  const Window lower_frame = x_frame(x_window(lower));
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(x_display(), DefaultRootWindow(x_display()), &root, &parent, &children, &count);
  // Bottom first.
  const std::vector<Window> order(children, children + count);
  if (children != nullptr) XFree(children);
  const auto upper_at = std::ranges::find(order, upper_frame);
  const auto lower_at = std::ranges::find(order, lower_frame);
  return upper_at != order.end() && lower_at != order.end() && upper_at > lower_at;
}

double luminance(const GdkRGBA& colour) { return 0.2126 * colour.red + 0.7152 * colour.green + 0.0722 * colour.blue; }

// Runs the main loop until `widget` has drawn itself once more.
template <class Until>
void wait_drawn(GtkWidget* widget, const std::string& what, Until until) {
  bool drawn = false;
  const gulong handler = g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
                                                  *static_cast<bool*>(flag) = true;
                                                  return FALSE;
                                                }),
                                                &drawn);
  gtk_widget_queue_draw(widget);
  until(what, [&] { return drawn; });
  g_signal_handler_disconnect(widget, handler);
}

// The web process paints a page on its own time, after the window around it
// has drawn: the page's second animation frame has reached the view once the
// view draws after it. Captured any earlier, a window shows only its theme's
// background.
template <class Until>
void wait_page_painted(WebKitWebView* view, const std::string& what, Until until) {
  static constexpr std::string_view two_frames =
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));";
  bool framed = false;
  webkit_web_view_call_async_javascript_function(
      view, two_frames.data(), static_cast<gssize>(two_frames.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer flag) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        *static_cast<bool*>(flag) = true;
      },
      &framed);
  until(what + " has painted two frames", [&] { return framed; });
  wait_drawn(GTK_WIDGET(view), what + " has shown its page", until);
}

// The whole screen once `windows` have drawn themselves and their pages, as
// PNG into the folder VELM_TEST_SCREENSHOTS names (for a person to look at);
// nothing without it.
template <class Until>
void save_screenshot(const std::string& name, std::initializer_list<GtkWindow*> windows, Until until) {
  const char* folder = std::getenv("VELM_TEST_SCREENSHOTS");
  if (folder == nullptr) return;
  for (GtkWindow* window : windows) {
    const std::string title = gtk_window_get_title(window);
    wait_drawn(GTK_WIDGET(window), title, until);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) wait_page_painted(WEBKIT_WEB_VIEW(child), title, until);
  }
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  const std::string path = fmt::format("{}/{}.png", folder, name);
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) << path;
  g_object_unref(shot);
}

TEST_F(GtkShellTest, WindowsCarryTheProgramsIcon) {
  ASSERT_TRUE(shell_->create_window(window_configs()[0]));
  GtkWindow* main = window_of("main");
  until("the main window is mapped", [&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); });
  // Each image: its width, its height, then its pixels.
  const std::vector<unsigned long> icon = x_property(x_window(main), "_NET_WM_ICON");
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  for (std::size_t at = 0; at + 2 <= icon.size(); at += 2 + icon[at] * icon[at + 1]) {
    sizes.emplace_back(icon[at], icon[at + 1]);
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<unsigned long, unsigned long>>{{32, 32}, {128, 128}, {256, 256}}));
}

// The processes below this one whose program is WebKit's web process.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> web;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(line.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent;
    std::ifstream command(entry.path() / "cmdline");
    std::string program;
    std::getline(command, program, '\0');
    if (program.ends_with("/WebKitWebProcess")) web.push_back(pid);
  }
  std::erase_if(web, [&](pid_t pid) {
    for (pid_t at = parents[pid]; at > 1; at = parents[at]) {
      if (at == getpid()) return false;
    }
    return true;
  });
  return web;
}

// The windows' shared web process is killed, as when it crashes: each page
// comes back where it was; killed again right after, the user is told in a
// dialog in their language instead of the pages being reloaded without end.
TEST_F(GtkShellTest, PagesComeBackAfterTheirWebProcessEndsAndTheUserIsToldWhenItEndsAgainAtOnce) {
  shell_->set_ui_language_source([] { return std::string("zh-CN"); });
  open_windows();
  ASSERT_EQ(js("main", "location.hash = '#/live'; return location.hash"), R"("#/live")");
  ASSERT_TRUE(shell_->show("main"));
  ASSERT_TRUE(shell_->show("overlay"));
  const auto labels = {"main", "overlay", "tray"};
  // Every web process of the windows: after an end each page may load in a
  // process of its own.
  const auto kill_pages = [&](std::vector<pid_t>& killed) {
    killed = web_processes();
    ASSERT_FALSE(killed.empty());
    for (const char* label : labels) loaded_[label] = false;
    for (const pid_t pid : killed) ASSERT_EQ(kill(pid, SIGKILL), 0);
  };
  std::vector<pid_t> first;
  ASSERT_NO_FATAL_FAILURE(kill_pages(first));
  EXPECT_EQ(first.size(), 1u) << "the windows share one web process";
  for (const char* label : labels) {
    wait_loaded(label, page_origin);
    until(std::string("the page of ") + label + " listens again",
          [&] { return js(label, "return window.listening === true") == "true"; });
  }
  EXPECT_EQ(js("main", "return location.hash"), R"("#/live")");
  until("the shell's module runs in the new process", [&] { return shell_->find("overlay")->module_ready; });
  ASSERT_TRUE(shell_->emit("overlay", "session:segment", R"({"segment":{"id":"s1"}})"));
  until("the overlay gets events again", [&] { return js("overlay", "return window.received.length") == "1"; });
  EXPECT_EQ(shell_->pages_lost_dialog(), nullptr);
  for (const pid_t pid : web_processes()) EXPECT_NE(pid, first.front());
  save_screenshot("pages-back", {window_of("main"), window_of("overlay")}, [this](auto what, auto done) { until(what, done); });

  std::vector<pid_t> second;
  ASSERT_NO_FATAL_FAILURE(kill_pages(second));
  until("the user is told", [&] {
    return shell_->pages_lost_dialog() != nullptr && gtk_widget_get_mapped(GTK_WIDGET(shell_->pages_lost_dialog()));
  });
  GtkWindow* dialog = shell_->pages_lost_dialog();
  gchar* title = nullptr;
  g_object_get(dialog, "text", &title, nullptr);
  EXPECT_STREQ(title, std::string(pages_lost_texts("zh-CN").title).c_str());
  g_free(title);
  save_screenshot("pages-lost", {dialog}, [this](auto what, auto done) { until(what, done); });
  // The user asks for another try: every page loads again.
  for (const char* label : labels) loaded_[label] = false;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(shell_->pages_lost_dialog(), nullptr);
  for (const char* label : labels) {
    wait_loaded(label, page_origin);
    until(std::string("the page of ") + label + " listens once more",
          [&] { return js(label, "return window.listening === true") == "true"; });
  }
}

TEST(LightVariant, OfDarkThemeNames) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Adwaita:dark", "Adwaita"}, {"Adwaita-dark", "Adwaita"}, {"Arc-Dark", "Arc"},
      {"Adwaita", std::nullopt},   {"Darkroom", std::nullopt},  {"-dark", std::nullopt},
  };
  for (const auto& [theme, light] : cases) EXPECT_EQ(light_variant(theme), light) << theme;
}

// A desktop set to a dark theme: in the environment the program starts in,
// and in its settings while it runs.
class DarkDesktopTest : public GtkShellTest {
 protected:
  void SetUp() override {
    setenv("GTK_THEME", "Adwaita:dark", 1);
    GtkShellTest::SetUp();
  }
  void TearDown() override { unsetenv("GTK_THEME"); }
};

TEST_F(DarkDesktopTest, MainAndOverlayStayLight) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  open_windows();
  ASSERT_TRUE(shell_->show("overlay"));
  for (const char* label : {"main", "overlay"}) {
    EXPECT_EQ(js(label, "return matchMedia('(prefers-color-scheme: dark)').matches"), "false") << label;
    // What shows before the page's first frame, and around the page's controls.
    GdkRGBA background{};
    ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(window_of(label))),
                                               "theme_bg_color", &background));
    EXPECT_GT(luminance(background), 0.8) << label;
  }
  save_screenshot("dark-desktop", {window_of("main"), window_of("overlay")}, [this](auto what, auto done) { until(what, done); });
}

// The windows under a real window manager, with another program's bright
// window in front.
class WindowManagerTest : public GtkShellTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    auto started = testing::WindowManager::start(GetParam());
    ASSERT_TRUE(started) << started.error();
    manager_ = std::move(*started);
    GtkShellTest::SetUp();
  }
  void TearDown() override {
    if (other_ != nullptr) gtk_widget_destroy(GTK_WIDGET(other_));
    shell_.reset();
    manager_.reset();
  }

  GtkWindow* open_other_window() {
    other_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(other_, "Meeting");
    gtk_window_set_default_size(other_, 1600, 1000);
    GtkCssProvider* white = gtk_css_provider_new();
    gtk_css_provider_load_from_data(white, "window { background: #ffffff; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(other_)), GTK_STYLE_PROVIDER(white),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(white);
    gtk_widget_show(GTK_WIDGET(other_));
    until("the other window is mapped", [&] { return viewable(other_); });
    give_focus(other_);
    return other_;
  }

  void give_focus(GtkWindow* window) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(window))));
    until(std::string(gtk_window_get_title(window)) + " has the focus", [&] { return gtk_window_is_active(window); });
  }

  void show_overlay_above(GtkWindow* other) {
    GtkWindow* overlay = window_of("overlay");
    // Over both other windows' lower edge, as the program places it.
    ASSERT_TRUE(shell_->set_position("overlay", {500, 850}));
    ASSERT_TRUE(shell_->show("overlay"));
    until("the overlay is on screen", [&] { return viewable(overlay); });
    until("the overlay is above the window in front", [&] { return stacked_above(overlay, other); });
    EXPECT_TRUE(has_state(overlay, "_NET_WM_STATE_ABOVE"));
    // A type that window managers float above their ordinary windows.
    EXPECT_EQ(x_property(x_window(overlay), "_NET_WM_WINDOW_TYPE"),
              std::vector<unsigned long>{XInternAtom(x_display(), "_NET_WM_WINDOW_TYPE_UTILITY", False)});
    EXPECT_FALSE(gtk_window_is_active(overlay));  // it takes no focus from the meeting
  }

  // Returns once the window manager has handled every request sent before:
  // it answers them in order, and this one's answer (a state it sets on
  // `window`) comes to the shell after the focus changes it made for those.
  void window_manager_round_trip(GtkWindow* window) {
    const bool skip = !has_state(window, "_NET_WM_STATE_SKIP_PAGER");
    gtk_window_set_skip_pager_hint(window, skip);
    until("the window manager has answered", [&] { return has_state(window, "_NET_WM_STATE_SKIP_PAGER") == skip; });
  }

  // The frame of the window that holds the keyboard focus on the server;
  // None when no window has it.
  static Window focused_frame() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x_display(), &focus, &revert);
    return focus == None || focus == PointerRoot ? None : x_frame(focus);
  }

  std::unique_ptr<testing::WindowManager> manager_;
  GtkWindow* other_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(UnderEach, WindowManagerTest, ::testing::Values("openbox", "icewm"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(WindowManagerTest, TheOverlayStaysAboveTheWindowInFront) {
  open_windows();
  GtkWindow* other = open_other_window();
  show_overlay_above(other);
  save_screenshot(fmt::format("overlay-{}", GetParam()), {other, window_of("main"), window_of("overlay")},
                  [this](auto what, auto done) { until(what, done); });
  // The user brings the other window to the front again.
  give_focus(other);
  until("the overlay is still above it", [&] { return stacked_above(window_of("overlay"), other); });
  // With the main window closed, hidden and popped out again.
  ASSERT_TRUE(shell_->hide("main"));
  ASSERT_TRUE(shell_->hide("overlay"));
  until("the overlay is gone", [&] { return withdrawn(window_of("overlay")); });
  give_focus(other);
  show_overlay_above(other);
}

// The overlay shows subtitles over the meeting the user types into: shown
// by its shortcut over the meeting's window, or by the pop-out button of the
// main window, the keyboard stays where it was, each time it is shown.
TEST_P(WindowManagerTest, TheOverlayNeverTakesTheFocusWhenShown) {
  open_windows();
  GtkWindow* overlay = window_of("overlay");
  GtkWindow* main = window_of("main");
  ASSERT_TRUE(shell_->show("main"));
  until("the main window is on screen", [&] { return viewable(main); });
  GtkWindow* other = open_other_window();
  for (GtkWindow* front : {other, main, other}) {
    give_focus(front);
    ASSERT_TRUE(shell_->show("overlay"));
    until("the overlay is on screen", [&] { return viewable(overlay); });
    window_manager_round_trip(front);
    EXPECT_EQ(focused_frame(), x_frame(x_window(front))) << gtk_window_get_title(front);
    EXPECT_TRUE(gtk_window_is_active(front)) << gtk_window_get_title(front);
    EXPECT_FALSE(gtk_window_is_active(overlay)) << gtk_window_get_title(front);
    if (front == main) {
      save_screenshot(fmt::format("overlay-focus-{}", GetParam()), {other, main, overlay},
                      [this](auto what, auto done) { until(what, done); });
    }
    ASSERT_TRUE(shell_->hide("overlay"));
    until("the overlay is gone", [&] { return withdrawn(overlay); });
  }
}

// The page asks for a drag on its mousedown; after a quick click that
// request comes once the button is up, and must not start a move that the
// window manager would end only at the next click.
TEST_P(WindowManagerTest, AQuickClickOnADragRegionLeavesTheWindowInPlace) {
  open_windows();
  GtkWindow* main = window_of("main");
  ASSERT_TRUE(shell_->show("main"));
  until("the main window is on screen", [&] { return viewable(main); });
  ASSERT_EQ(js("main", "document.body.dataset.dragRegion = ''; window.pressed = 0;"
                       "addEventListener('mousedown', () => { window.pressed += 1; }); return 1"),
            "1");
  click(shell_->web_view("main"), 40, 20, 1);
  until("the page saw the press", [&] { return js("main", "return window.pressed") == "1"; });
  // The page's calls are answered in order: its drag request has been handled.
  EXPECT_EQ(js("main", "return await window.__VELM_INTERNALS__.window.scaleFactor()"), "1");
  // The window manager takes its requests in order too: once it has kept the
  // window above, it has seen any move request before.
  gtk_window_set_keep_above(main, TRUE);
  until("the window manager keeps the main window above", [&] { return has_state(main, "_NET_WM_STATE_ABOVE"); });
  // A move in progress holds the pointer.
  const int grabbed = XGrabPointer(x_display(), DefaultRootWindow(x_display()), False, ButtonPressMask, GrabModeAsync,
                                   GrabModeAsync, None, None, CurrentTime);
  EXPECT_EQ(grabbed, GrabSuccess) << "the window manager is moving the window after a plain click";
  if (grabbed == GrabSuccess) XUngrabPointer(x_display(), CurrentTime);
  XSync(x_display(), False);
}

// The overlay page keeps its bar's bottom edge in place as its content
// grows or shrinks: it reads the window's place and size, asks for the new
// height and moves the window by the difference. It may do so the moment
// the window is shown, while the window manager is still taking the window
// on and the server holds it elsewhere (in the screen's corner).
TEST_P(WindowManagerTest, TheOverlayKeepsItsBottomEdgeWhenResizedAsItIsShown) {
  open_windows();
  GtkWindow* overlay = window_of("overlay");
  // As the program places it the first time; popped out again, it is put
  // back where it was.
  ASSERT_TRUE(shell_->set_size("overlay", {820, 220}));
  ASSERT_TRUE(shell_->set_position("overlay", {390, 684}));
  constexpr int bottom = 684 + 220;
  for (const int height : {192, 220, 250}) {
    ASSERT_TRUE(shell_->show("overlay"));
    const auto position = shell_->outer_position("overlay");
    const auto size = shell_->outer_size("overlay");
    const auto scale = shell_->scale_factor("overlay");
    ASSERT_TRUE(position && size && scale);
    ASSERT_TRUE(shell_->set_size("overlay", {size->width / *scale, static_cast<double>(height)}));
    ASSERT_TRUE(shell_->set_position(
        "overlay", {position->x / *scale, (position->y + static_cast<double>(size->height)) / *scale - height}));
    // The move went to the window manager before the resize; GTK learns
    // the new size from the window manager's answer, which it must have
    // before the window is hidden again.
    until("the overlay is on screen at its new height", [&] {
      return viewable(overlay) && frame_geometry(overlay).height == height &&
             gdk_window_get_height(gtk_widget_get_window(GTK_WIDGET(overlay))) == height;
    });
    const GdkRectangle frame = frame_geometry(overlay);
    EXPECT_EQ(frame.x, 390) << height;
    EXPECT_EQ(frame.y + frame.height, bottom) << height;
    ASSERT_TRUE(shell_->hide("overlay"));
    until("the overlay is gone", [&] { return withdrawn(overlay); });
  }
}

#ifdef VELM_FRONTEND_EMBEDDED
class BuiltFrontEndTest : public GtkShellTest {
 public:
  BuiltFrontEndTest() : GtkShellTest(embedded_assets()) {}
};

TEST_F(BuiltFrontEndTest, ThePagesRunOnTheBridgeNotOnThePreview) {
  std::set<std::string> callers;
  shell_->set_ipc_handler([&](PageCall call) {
    callers.insert(call.window);
    call.reply(false, R"({"code":"internal","message":"not in this test"})");
  });
  for (const WindowConfig& config : window_configs()) ASSERT_TRUE(shell_->create_window(config));
  until("every page called the program", [&] { return callers.size() == 3; });
  for (const char* label : {"main", "overlay", "tray"}) {
    EXPECT_EQ(js(label, "return document.documentElement.classList.contains('preview')"), "false") << label;
  }
}
#endif

}  // namespace
}  // namespace velm::desktop::gtk
