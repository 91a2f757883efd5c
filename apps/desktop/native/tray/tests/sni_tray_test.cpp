// The tray on a session bus of the test's own, with a small
// StatusNotifierWatcher standing in for the desktop's tray host and a client
// that reads the menu and chooses entries as the host would.
#include "velm/desktop/tray/sni_tray.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "velm/shared-types/json_read.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-commands/fake_app.h"
#include "velm/velm-runtime/runtime.h"

extern char** environ;

namespace velm::desktop::tray {
namespace {

using commands::TrayMenuItem;

// dbus-daemon in a temporary folder, stopped with the fixture.
class PrivateBus {
 public:
  // Starts the daemon and blocks until it has printed its address, so a PrivateBus that was
  // constructed can be connected to at once. It throws if the folder, the pipe or the daemon
  // cannot be had.
  PrivateBus() {
    // mkdtemp writes the chosen name over the XXXXXX in place, so the pattern has to be a writable
    // string that is read back afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "velm-bus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    // With --nofork the daemon stays the process that was spawned, so pid_ is the one to signal
    // and wait for. --print-address takes a descriptor number: the child inherits the pipe's write
    // end under the same number, for example --print-address=5 if ready[1] is 5.
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                     "--address=unix:dir=" + folder_.string(), "--print-address=" + std::to_string(ready[1])};
    // The pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn. The list ends with a null pointer, as exec expects.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the write end. With it open, a daemon that exits before
    // printing would never cause an end of file, and the read below would wait for ever.
    close(ready[1]);
    char c = 0;
    // The daemon prints its address once it accepts connections.
    while (spawned == 0 && read(ready[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(ready[0]);
    // An empty address covers both failures: a spawn that did not work skips the read loop, and a
    // daemon that exits early ends it before the first character.
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  }
  // The daemon is waited for before its socket folder is removed, which also leaves no zombie. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  ~PrivateBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // Opens a new connection each time, with a unique bus name of its own, which lets one process
  // play watcher, tray and host. The caller owns the reference; errors are not reported, and a
  // failure returns null.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string address_;
};

// A GLib main loop on a thread of its own: the window thread of these tests.
class LoopThread {
 public:
  // The loop is created from context_, which works because context_ is declared before loop_ and
  // so is initialised first.
  LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      // GDBus delivers callbacks to the context that was the thread's default when an object was
      // registered or a signal subscribed. Making this context the default brings callbacks set up
      // inside run() back to this thread.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // Runs `job` on the loop thread and waits for it.
  template <class F>
  auto run(F job) {
    // g_main_context_invoke takes a plain function and one pointer, so the job is wrapped in a
    // task on this stack frame. Waiting for the result keeps what the job captured by reference
    // alive while it runs, and an exception in the job is rethrown to the caller.
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto result = task.get_future();
    g_main_context_invoke(
        context_, [](gpointer t) { (*static_cast<decltype(task)*>(t))(); return G_SOURCE_REMOVE; }, &task);
    return result.get();
  }

  ~LoopThread() {
    // Quitting is itself a job on the loop, so it cannot come before g_main_loop_run has started,
    // when it would be lost and the join below would hang.
    run([this] {
      g_main_loop_quit(loop_);
      return 0;
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// The tray host's watcher: records which items registered.
constexpr const char* kWatcherXml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/></interface></node>)xml";

struct Watcher {
  // Read on the loop thread without the lock, so a test sets it before serve().
  bool host = true;  // a tray host has registered with the watcher
  // Guards items, which the loop thread fills while the test thread waits in tray_name().
  std::mutex mutex;
  std::condition_variable registered_cv;
  std::vector<std::string> items;

  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard lock(w->mutex);
      // An entry is the caller's unique bus name, a space, then the argument it passed. Bus names
      // hold no spaces, so tray_name() can cut at the first one.
      w->items.push_back(std::string(sender) + " " + service);
    }
    w->registered_cv.notify_all();
    // The method has no out arguments, so null stands for an empty reply. The caller still needs
    // it, or its call would run into the timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                           gpointer self) {
    // The interface declares a single property, so the property name needs no check.
    return g_variant_new_boolean(static_cast<Watcher*>(self)->host);
  }
  // Call this on the loop thread, so that call() and property() are dispatched there. The object
  // is registered before the name is requested: whoever sees the name on the bus can already call
  // the object.
  void serve(GDBusConnection* connection) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable table = {&Watcher::call, &Watcher::property, nullptr, {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &table, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
    GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }
};

// The shell around the real tray: it records the events sent to the pages.
class TrayShell final : public commands::AppHandle {
 public:
  explicit TrayShell(runtime::Runtime& runtime) : runtime_(runtime) {}
  void focus_main_window(std::optional<std::string>) override {}
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> open_sound_settings(platform::SoundSettingsPage) override { return {}; }
  void request_exit(int) override {}
  // Tray callbacks arrive on the loop thread while the test reads from its own, hence the lock.
  // The payload is JSON text, so a string argument is recorded with its quotes.
  void emit_to_all(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, std::move(payload));
  }
  commands::GlobalShortcutLayer& global_shortcuts() override { return shortcuts_; }
  commands::HotkeyState& hotkeys() override { return hotkeys_; }
  // Dereferences layer, so the fixture has to fill it before anything asks the shell for its tray.
  commands::TrayLayer& tray() override { return *layer; }
  runtime::Runtime& runtime() override { return runtime_; }
  std::expected<int, std::string> run_virtual_mic_setup() override { return std::unexpected("no sound server here"); }

  // Returns a copy, so a test can compare events without holding the lock.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Made and reset on the loop thread by the fixture.
  std::unique_ptr<commands::TrayLayer> layer;

 private:
  runtime::Runtime& runtime_;
  commands::testing::FakeShortcuts shortcuts_;
  commands::HotkeyState hotkeys_;
  mutable std::mutex mutex_;  // guards events_
  std::vector<std::pair<std::string, std::string>> events_;
};

// Builds a four-row menu with one nested entry. The clock and the accelerator are pasted into the
// JSON unescaped, so they must not contain quotes or backslashes. The underscore in Mic_1 and the
// logo key on English are there to exercise label escaping and shortcut hiding.
std::vector<TrayMenuItem> menu(std::string clock, bool mic_on, std::string mic_accelerator = "Ctrl+Alt+M") {
  const auto read = commands::deserialize_tray_menu(boost::json::parse(
      R"({"items":[{"kind":"item","id":"tray.status","text":")" + clock + R"(","enabled":false,"icon":"statusAvailable"},
      {"kind":"separator"},
      {"kind":"item","id":"tray.mic","text":"Mic_1","enabled":true,"checked":)" + (mic_on ? "true" : "false") +
      R"(,"accelerator":")" + mic_accelerator + R"("},
      {"kind":"submenu","id":"tray.lang","text":"Language","enabled":true,"items":[
        {"kind":"item","id":"tray.lang.en","text":"English","enabled":true,"accelerator":"Alt+Super+T"}]}]})"));
  return read.value();
}

TEST(TrayAccelerators, LogoKeyCombinationsAreNotShownAndTheRestIsSpelledAsTheHostReadsIt) {
  struct Case {
    std::optional<std::string> accelerator;
    std::optional<std::string> text;  // tray_accelerator_text
    std::vector<std::string> keys;
  };
  // The text is passed on as written unless one part, trimmed and compared without case, is a logo
  // key: " Cmd +K" is hidden, while "Superb+K" stays because whole parts are compared. The keys
  // are stricter: a part that is empty, as in "Ctrl++Alt+M", or unknown, as in "Ctrl+Nope", leaves
  // the list empty rather than partly filled.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {"Ctrl+Alt+M", "Ctrl+Alt+M", {"Control", "Alt", "m"}},
      {"Alt+Super+T", std::nullopt, {}},
      {" Cmd +K", std::nullopt, {}},
      {"ctrl+SUPER+k", std::nullopt, {}},
      {"Win+K", std::nullopt, {}},
      {"Superb+K", "Superb+K", {}},  // not a logo key; not a shortcut either
      {"Ctrl++Alt+M", "Ctrl++Alt+M", {}},
      {"Alt+Space", "Alt+Space", {"Alt", "space"}},
      {"ctrl+shift+pageup", "ctrl+shift+pageup", {"Control", "Shift", "Page_Up"}},
      {"Alt+,", "Alt+,", {"Alt", "comma"}},
      {"Ctrl+F5", "Ctrl+F5", {"Control", "F5"}},
      {"Alt+7", "Alt+7", {"Alt", "7"}},
      {"Ctrl+Nope", "Ctrl+Nope", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accelerator.value_or("(none)"));
    EXPECT_EQ(tray_accelerator_text(c.accelerator), c.text);
    EXPECT_EQ(shortcut_keys(c.accelerator), c.keys);
  }
}

// Debian's default icon theme, as installed.
GtkIconTheme* installed_adwaita() {
  // A theme object of its own, not the shared default one, so the desktop's theme setting does not
  // change the result. The caller owns the reference.
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_set_custom_theme(theme, "Adwaita");
  return theme;
}

class SniTrayTest : public ::testing::Test {
 protected:
  // The tray looks its status images up in `theme`, taken.
  explicit SniTrayTest(GtkIconTheme* theme = installed_adwaita()) : theme_(theme) {
    // The set-up runs on the loop thread so that D-Bus callbacks are dispatched there. The watcher
    // is served first, so its name is already on the bus when the tray looks for a place to
    // register.
    loop_.run([this] {
      watcher_connection_ = bus_.connect();
      watcher_.serve(watcher_connection_);
      tray_connection_ = bus_.connect();
      app_->layer = make_sni_tray(tray_connection_,
                                  {.opening = [this] { commands::handle_tray_opening(*app_); },
                                   .selected = [this](std::string id) { commands::handle_tray_menu_event(*app_, id); }},
                                  theme_);
      return 0;
    });
    app_->managed().manage(state_);
    // Used from the test thread. Its synchronous calls block that thread while the loop thread
    // answers them; with both on one thread they would deadlock.
    client_ = bus_.connect();
  }
  ~SniTrayTest() override {
    // Taken down on the loop thread in the reverse order of making: the attached menu, then the
    // tray, then the connections they used. The theme goes last, since the tray was given it.
    loop_.run([this] {
      state_->attached.reset();
      app_->layer.reset();
      g_object_unref(tray_connection_);
      g_object_unref(watcher_connection_);
      return 0;
    });
    g_object_unref(client_);
    g_object_unref(theme_);
  }

  // What set_tray_menu does, on the window thread.
  void apply(std::vector<TrayMenuItem> items) {
    loop_.run([&] {
      std::lock_guard lock(state_->mutex);
      // If the attached menu's items match by tray_items_equal, the existing menu object is
      // updated in place. The new items are then stored, so the next call compares with what is
      // now shown.
      if (state_->attached && commands::tray_items_equal(state_->attached->items, items)) {
        EXPECT_TRUE(app_->layer->update_menu(*state_->attached->menu, items));
        state_->attached->items = items;
        return 0;
      }
      // Otherwise a new menu is built and given to the tray before the state is overwritten. The
      // old menu, owned by the state, is therefore destroyed after the tray has moved on to the
      // new one.
      auto built = app_->layer->build_menu(items);
      EXPECT_TRUE(app_->layer->set_icon_menu("main", **built));
      state_->attached = commands::TrayMenuState::Attached{items, std::move(*built)};
      return 0;
    });
  }

  // Sends one menu request as the host would and returns the reply, which the caller must unref. A
  // D-Bus error is recorded as a test failure and gives null.
  GVariant* call(const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(client_, tray_name().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                                  method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    return reply;
  }

  // Blocks until the tray has registered, so every menu call waits for that too. The result is the
  // sender's unique name: an entry beginning ":1.2 " gives ":1.2".
  std::string tray_name() {
    std::unique_lock lock(watcher_.mutex);
    watcher_.registered_cv.wait(lock, [&] { return !watcher_.items.empty(); });
    const std::string& entry = watcher_.items.front();
    return entry.substr(0, entry.find(' '));
  }

  // The labels of the layout, depth first, with "-" for a separator and
  // "[x]"/"[ ]" for ticks.
  static void labels(GVariant* node, std::vector<std::string>& out) {
    // A layout node is an id, a property dictionary and an array of child nodes, each boxed in a
    // variant. The root has no label, so it adds nothing to the list.
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariantIter* children = nullptr;
    g_variant_get(node, "(i@a{sv}av)", &id, &properties, &children);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // Stays -1 when the entry has no toggle-state, which separates a row that cannot be ticked
    // from one that is unticked (0).
    gint32 toggle = -1;
    if (g_variant_lookup(properties, "type", "&s", &type)) out.push_back("-");
    if (g_variant_lookup(properties, "label", "&s", &label)) {
      g_variant_lookup(properties, "toggle-state", "i", &toggle);
      out.push_back(std::string(label) + (toggle == 1 ? " [x]" : toggle == 0 ? " [ ]" : ""));
      // A shortcut is a list of key presses, each a list of keys, so Ctrl+Alt+M prints as
      // [['Control', 'Alt', 'm']] after the label.
      if (GVariant* shortcut = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"))) {
        gchar* text = g_variant_print(shortcut, FALSE);
        out.back() += std::string(" ") + text;
        g_free(text);
        g_variant_unref(shortcut);
      }
    }
    g_variant_unref(properties);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
      labels(child, out);
      g_variant_unref(child);
    }
    g_variant_iter_free(children);
  }

  // The status image of each entry of the layout that has one, depth first:
  // its theme name, or its PNG bytes when it has none.
  struct StatusImage {
    std::string name;
    std::vector<std::uint8_t> png;
  };
  // Walks the same tree as labels(), by position: child 1 of a node is its properties and child 2
  // its children. A name takes precedence over image data, and a row with neither is left out.
  static void status_images(GVariant* node, std::vector<StatusImage>& out) {
    GVariant* properties = g_variant_get_child_value(node, 1);
    const gchar* name = nullptr;
    if (g_variant_lookup(properties, "icon-name", "&s", &name)) {
      out.push_back({name, {}});
    } else if (GVariant* data = g_variant_lookup_value(properties, "icon-data", G_VARIANT_TYPE_BYTESTRING)) {
      gsize size = 0;
      // The bytes belong to data, so they are copied into the vector before data is released.
      const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &size, 1));
      out.push_back({"", std::vector<std::uint8_t>(bytes, bytes + size)});
      g_variant_unref(data);
    }
    g_variant_unref(properties);
    GVariant* children = g_variant_get_child_value(node, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each element of the children array is a variant around the node, so it takes two steps to
      // reach the node and two references to release.
      GVariant* child = g_variant_get_variant(boxed);
      status_images(child, out);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
  }

  // Asks for the whole tree: parent 0 is the root, depth -1 means no limit and an empty name list
  // means all properties. The reply is a revision and the root node, hence child 1, which holds
  // its own reference and outlives the reply. The caller releases it.
  GVariant* layout_root() {
    GVariant* reply = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    GVariant* root = g_variant_get_child_value(reply, 1);
    g_variant_unref(reply);
    return root;
  }

  std::vector<std::string> layout() {
    GVariant* reply = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    GVariant* root = g_variant_get_child_value(reply, 1);
    std::vector<std::string> out;
    labels(root, out);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  GtkIconTheme* theme_;
  // Declared before loop_, so it is destroyed after it: the daemon stops once the loop thread has
  // been joined.
  PrivateBus bus_;
  LoopThread loop_;
  Watcher watcher_;
  // Declared before app_, which keeps a reference to it.
  runtime::Runtime runtime_;
  std::shared_ptr<TrayShell> app_ = std::make_shared<TrayShell>(runtime_);
  std::shared_ptr<commands::TrayMenuState> state_ = std::make_shared<commands::TrayMenuState>();
  GDBusConnection* watcher_connection_ = nullptr;
  GDBusConnection* tray_connection_ = nullptr;
  GDBusConnection* client_ = nullptr;
};

TEST_F(SniTrayTest, TheHostSeesTheMenuAsDataAndItsChoicesReachThePage) {
  EXPECT_FALSE(tray_name().empty());
  apply(menu("00:01", true));
  // A single underscore marks an access key in a menu label, so the one in Mic_1 arrives doubled.
  // English carries no shortcut because Alt+Super+T contains the logo key.
  EXPECT_EQ(layout(), (std::vector<std::string>{"00:01", "-", "Mic__1 [x] [['Control', 'Alt', 'm']]", "Language",
                                                "English"}));

  // The host opens the menu, then the user chooses the microphone row.
  g_variant_unref(call("AboutToShow", g_variant_new("(i)", 0)));
  // Ids follow the order of the rows from 1: clock 1, separator 2, microphone 3, submenu 4. The
  // click on the submenu must send nothing, which leaves two events.
  g_variant_unref(call("Event", g_variant_new("(isvu)", 3, "clicked", g_variant_new_int32(0), 0u)));
  g_variant_unref(call("Event", g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u)));  // the submenu
  // No wait is needed: the calls were synchronous, and the loop thread handled them one after
  // another.
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"tray:opening", "null"}));
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"tray:selected", "\"tray.mic\""}));
  // Row 2 is the microphone, after the clock and the separator. A click reports the choice but
  // does not flip the tick.
  EXPECT_EQ(layout()[2], "Mic__1 [x] [['Control', 'Alt', 'm']]");  // the tick stays as the page last said
}

TEST_F(SniTrayTest, ASameShapeMenuUpdatesOnlyWhatChanged) {
  apply(menu("00:01", true));
  // A promise takes one value, so the handler counts on the whole update arriving as one signal.
  std::promise<std::string> updated;
  const guint subscription = g_dbus_connection_signal_subscribe(
      client_, nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer p) {
        gchar* text = g_variant_print(parameters, FALSE);
        static_cast<std::promise<std::string>*>(p)->set_value(text);
        g_free(text);
      },
      &updated, nullptr);
  // The subscription's match rule goes to the bus without a reply: a call
  // behind it on the same connection returns once the bus has it, so the
  // update below cannot be sent before the bus routes it here.
  GVariant* id = g_dbus_connection_call_sync(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  // Three things change: the clock text, the tick and the microphone's accelerator. Rows and ids
  // stay the same.
  apply(menu("00:02", false, "Ctrl+Shift+M"));
  // Taking the future after the update loses nothing: the handler cannot run until this thread
  // iterates its main context below.
  auto changed = updated.get_future();
  // The signal arrives on this thread's main context.
  while (changed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  const std::string signal = changed.get();
  EXPECT_NE(signal.find("'00:02'"), std::string::npos) << signal;
  // This is the printed form of an int32 0 boxed in a variant.
  EXPECT_NE(signal.find("'toggle-state': <0>"), std::string::npos) << signal;
  EXPECT_NE(signal.find("'shortcut': <[['Control', 'Shift', 'm']]>"), std::string::npos) << signal;
  // The Language row did not change, so the signal must not mention it.
  EXPECT_EQ(signal.find("Language"), std::string::npos) << signal;
  g_dbus_connection_signal_unsubscribe(client_, subscription);
  EXPECT_EQ(layout(), (std::vector<std::string>{"00:02", "-", "Mic__1 [ ] [['Control', 'Shift', 'm']]", "Language",
                                                "English"}));
}

// An icon theme in a temporary folder, holding empty files of the given
// names (the theme reads only the names) in the folders Adwaita uses.
class PrivateIconTheme {
 public:
  // Paths are relative to the theme folder, for example "16x16/status/user-away.png".
  explicit PrivateIconTheme(const std::vector<std::string>& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velm-icons-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    const std::filesystem::path theme = folder_ / "velm-test";
    std::filesystem::create_directories(theme);
    // GTK looks in the folders listed here, so a case can use these three and no others. The first
    // two serve one fixed size each, 16 and 24; the scalable one serves 8 to 512.
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=velm-test\n"
                                            "Directories=16x16/status,24x24/legacy,scalable/status\n"
                                            "[16x16/status]\nSize=16\nType=Fixed\n"
                                            "[24x24/legacy]\nSize=24\nType=Fixed\n"
                                            "[scalable/status]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    for (const std::string& file : files) {
      std::filesystem::create_directories((theme / file).parent_path());
      // Opening the stream is what creates the file.
      std::ofstream(theme / file).flush();
    }
  }
  ~PrivateIconTheme() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // A theme that sees this folder only.
  GtkIconTheme* open() const {
    GtkIconTheme* theme = gtk_icon_theme_new();
    const std::string path = folder_.string();
    const gchar* paths[] = {path.c_str()};
    gtk_icon_theme_set_search_path(theme, paths, 1);
    gtk_icon_theme_set_custom_theme(theme, "velm-test");
    return theme;
  }

 private:
  std::filesystem::path folder_;
};

// For example, "16x16/status" with ".png" gives "16x16/status/user-available.png" and the same for
// away, busy and offline.
std::vector<std::string> status_files(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> files;
  for (const char* name : {"user-available", "user-away", "user-busy", "user-offline"}) {
    files.push_back(folder + "/" + name + suffix);
  }
  return files;
}

// How the tray should show the status images in a theme.
struct ThemeCase {
  const char* name;
  std::vector<std::string> files;  // none: the installed Adwaita
  const char* shown;               // "full colour", "symbolic", "image" or "any"
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const ThemeCase& theme, std::ostream* out) { *out << theme.name; }

std::vector<ThemeCase> theme_cases() {
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto symbolic = join(status_files("16x16/status", "-symbolic.symbolic.png"),
                             status_files("scalable/status", "-symbolic.svg"));
  // An empty file list selects the installed Adwaita, so NoneOfThem lists an unrelated icon to get
  // a private theme without status images. The installed theme's contents depend on the machine,
  // hence "any".
  return {
      {"InstalledAdwaita", {}, "any"},
      {"FullColourAtMenuSize", join(status_files("16x16/status", ".png"), symbolic), "full colour"},
      // Adwaita 43: the full-colour images only as larger legacy ones.
      {"FullColourOnlyLarger", join(status_files("24x24/legacy", ".png"), symbolic), "symbolic"},
      {"SymbolicOnly", symbolic, "symbolic"},
      {"NoneOfThem", {"16x16/status/network-idle.png"}, "image"},
  };
}

// The theme folder is made before the fixture's tray, which reads it.
class SniTrayStatusImages : public ::testing::WithParamInterface<ThemeCase>, PrivateIconTheme, public SniTrayTest {
 protected:
  // The order of the base classes, not of this list, puts the folder on disk before open() reads
  // it. Destruction runs the other way, so the folder outlasts the tray.
  SniTrayStatusImages()
      : PrivateIconTheme(GetParam().files), SniTrayTest(GetParam().files.empty() ? installed_adwaita() : open()) {}
};

// The host draws a status row's image by its name from the desktop's icon
// theme, at menu size and with a lookup of its own: a name the theme has at
// another size only, or not at all, shows a broken image. Each image the
// tray page may ask for is then a name the theme has at menu size (or
// scaled at will), or the image itself.
TEST_P(SniTrayStatusImages, EveryStatusImageIsANameTheThemeHasAtMenuSizeOrTheImageItself) {
  const std::vector<std::string> statuses = {"statusAvailable", "statusPartiallyAvailable", "statusUnavailable",
                                             "statusNone"};
  std::string items = R"({"items":[)";
  for (const std::string& icon : statuses) {
    // Each row ends in a comma; the last one is turned into the closing bracket below. The doubled
    // braces are fmt's escape for literal ones.
    items += fmt::format(R"({{"kind":"item","id":"{0}","text":"{0}","enabled":false,"icon":"{0}"}},)", icon);
  }
  items.back() = ']';
  apply(commands::deserialize_tray_menu(boost::json::parse(items + "}")).value());
  GVariant* root = layout_root();
  std::vector<StatusImage> images;
  status_images(root, images);
  g_variant_unref(root);
  // One image per row in row order, so images[i] belongs to statuses[i] from here on.
  ASSERT_EQ(images.size(), statuses.size());
  const std::string shown = GetParam().shown;
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(statuses[i]);
    const StatusImage& image = images[i];
    if (!image.name.empty()) {
      gint* sizes = gtk_icon_theme_get_icon_sizes(theme_, image.name.c_str());
      bool at_menu_size = false;
      // The list ends with 0, and -1 stands for a scalable image. An icon found just in
      // 24x24/legacy gives 24 alone and fails; one in 16x16/status or scalable/status passes.
      for (gint* size = sizes; *size != 0; ++size) at_menu_size = at_menu_size || *size == 16 || *size == -1;
      g_free(sizes);
      EXPECT_TRUE(at_menu_size) << image.name;
      const bool symbolic = image.name.ends_with("-symbolic");
      if (shown != "any") {
        EXPECT_EQ(symbolic ? "symbolic" : "full colour", shown) << image.name;
      }
      continue;
    }
    if (shown != "any") {
      EXPECT_EQ("image", shown);
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // Closing finishes the decoding, so the image counts as read once both calls succeed.
    const bool read = gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    ASSERT_TRUE(read);
    // The pixbuf belongs to the loader, so the loader is released after the last pixel check.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 16);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    // A dot: clear in its corner, opaque in its middle.
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    EXPECT_EQ(pixels[3], 0);
    // Four bytes a pixel with alpha last: row 8, column 8 has its alpha at 8 * stride + 35. The
    // stride is used because rows may be padded.
    EXPECT_EQ(pixels[8 * stride + 8 * 4 + 3], 255);
    g_object_unref(loader);
  }
  if (shown == "image") {
    // Each status its own colour.
    for (std::size_t i = 1; i < images.size(); ++i) EXPECT_NE(images[i].png, images[0].png) << statuses[i];
  }
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Themes, SniTrayStatusImages, ::testing::ValuesIn(theme_cases()),
                         [](const ::testing::TestParamInfo<ThemeCase>& info) { return std::string(info.param.name); });

TEST_F(SniTrayTest, TheIconIsTheProgramsOwnImage) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      client_, tray_name().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  const gchar* name = nullptr;
  ASSERT_TRUE(g_variant_lookup(properties, "IconName", "&s", &name));
  EXPECT_STREQ(name, "");  // no theme icon in the way of the image
  GVariant* pixmaps = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  // One size is offered, so the host has to scale this image itself.
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* argb = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &argb);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(argb, &size, 1));
  // 4096 bytes: the rows are packed with no padding, which the index below relies on.
  ASSERT_EQ(size, 32u * 32u * 4u);
  // Alpha first: a round image, clear in its corner, opaque in its middle.
  EXPECT_EQ(bytes[0], 0);
  // Row 16, column 16 is pixel 528, so its alpha is byte 2112.
  EXPECT_EQ(bytes[(16 * 32 + 16) * 4], 255);
  g_variant_unref(argb);
  g_variant_unref(pixmaps);
  g_variant_unref(properties);
  g_variant_unref(reply);
}

// No watcher at all (GNOME's default), or a watcher that no host shows.
TEST(SniTrayWithoutHost, TheIconIsAbsent) {
  for (const bool with_watcher : {false, true}) {
    PrivateBus bus;
    LoopThread loop;
    Watcher watcher;
    // Set before serve(), so the tray's first question already gets the answer no.
    watcher.host = false;
    GDBusConnection* watcher_connection = loop.run([&]() -> GDBusConnection* {
      if (!with_watcher) return nullptr;
      GDBusConnection* connection = bus.connect();
      watcher.serve(connection);
      return connection;
    });
    GDBusConnection* connection = loop.run([&] { return bus.connect(); });
    // The callbacks are left empty because no menu is attached and nothing is chosen.
    std::unique_ptr<commands::TrayLayer> tray = loop.run([&] { return make_sni_tray(connection, {}); });
    // The watcher's answers arrive on the loop thread; a loaded machine
    // gives them long before this bound.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The icon may still be reported until the answers arrive. Each poll is a separate job, so the
    // loop can dispatch them in between.
    while (loop.run([&] { return tray->has_icon("main"); }) && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    // Asked once more after the loop, so running into the bound shows up as a failure here.
    EXPECT_FALSE(loop.run([&] { return tray->has_icon("main"); })) << with_watcher;
    // The tray goes before the connection it uses, and on the loop thread, where it was made.
    loop.run([&] {
      tray.reset();
      g_object_unref(connection);
      if (watcher_connection != nullptr) g_object_unref(watcher_connection);
      return 0;
    });
  }
}

}  // namespace
}  // namespace velm::desktop::tray
