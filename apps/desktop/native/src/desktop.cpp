/*
 * Assembles the desktop program and runs it. The constructor builds the parts that need only the
 * shell and the runtime; run installs the shell's handlers and enters its loop, which calls
 * setup_app to open the store and create the account, the engine, the updater and the windows.
 * Objects that commands and handlers need later are shared through the managed state of app_, so
 * they must be registered there before anything looks them up. A setup error ends the program
 * through fail_setup.
 */
#include "velm/desktop/desktop.h"

#include <boost/url/parse.hpp>
#include <cstdio>

#include <fmt/format.h>

#include "velm/desktop/app_config.h"
#include "velm/desktop/bridge.h"
#include "velm/desktop/shell_app.h"
#include "velm/desktop/ui_sink.h"
#include "velm/desktop/updater/linux_updater.h"
#include "velm/desktop/windows.h"
#include "velm/shared-types/log.h"
#include "velm/velm-account/account.h"
#include "velm/velm-account/credentials.h"
#include "velm/velm-account/device_id.h"
#include "velm/velm-account/http.h"
#include "velm/velm-account/sync.h"
#include "velm/velm-commands/account_shell.h"
#include "velm/velm-commands/dispatcher.h"
#include "velm/velm-commands/hotkey_control.h"
#include "velm/velm-commands/tray.h"
#include "velm/velm-commands/updater.h"
#include "velm/velm-platform/machine_id.h"
#include "velm/velm-store/error.h"
#include "velm/velm-store/store.h"

namespace velm::desktop {

namespace {

// The live-translation model the account's managed streams are issued for.
constexpr std::string_view managed_stream_model = "qwen3.8-livetranslate-flash-realtime";
constexpr std::string_view deep_link_scheme = "velmora";
constexpr std::string_view device_key_prefix = VELM_UPDATER_DEVICE_KEY_PREFIX;

spdlog::logger& desktop_log() {
  static const auto log = velm::log::logger("velm_desktop_lib");
  return *log;
}

// The signed-in user's id for the engine's new meeting rows: the account
// knows nothing of the engine, so the two meet here.
class AccountIds final : public engine::AccountIdSource {
 public:
  explicit AccountIds(std::shared_ptr<account::Account> account) : account_(std::move(account)) {}
  std::optional<std::string> signed_in_user_id() override { return account_->signed_in_user_id(); }

 private:
  std::shared_ptr<account::Account> account_;
};

// The sizes are compared first because std::equal takes no end for b and would read past a shorter
// one.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The model given on the command line's environment, else the one shipped
// in the resource folder; none (with a warning) when neither exists.
std::optional<std::filesystem::path> speaker_model(const DesktopOptions& options) {
  // A configured path is returned as it is, without a check that the file exists.
  if (options.voiceprint_model) return options.voiceprint_model;
  const std::filesystem::path shipped = options.resource_dir / "models" / "voiceprint.onnx";
  std::error_code ignored;
  // With an empty resource folder the path would be relative and be searched for in the working
  // directory, so that case is ruled out first.
  if (!options.resource_dir.empty() && std::filesystem::exists(shipped, ignored)) return shipped;
  velm::log::warn(desktop_log(), "voiceprint model missing; speaker labels come from the provider");
  return std::nullopt;
}

// The updater record; without a self-update layer the page shows updates
// as off. The layer reaches the program only weakly: the program owns it.
std::shared_ptr<commands::UpdaterState> make_updater(const DesktopOptions& options,
                                                     const std::shared_ptr<ShellApp>& app,
                                                     const std::string& device) {
  commands::UpdateState initial;
  initial.current_version = std::string(version_text);
  // Without a layer the record also gets no endpoint and no device key, and setup_app starts no
  // update loop for it.
  if (!options.make_update_layer) {
    initial.enabled = false;
    return std::make_shared<commands::UpdaterState>(std::move(initial));
  }
  auto layer = options.make_update_layer([weak = std::weak_ptr<ShellApp>(app)] {
    if (const auto running = weak.lock()) running->request_exit(updater::kRestartExitCode);
  });
  return std::make_shared<commands::UpdaterState>(std::move(initial), options.update_endpoint,
                                                  updater::updater_device_key(device_key_prefix, device),
                                                  std::move(layer));
}

}  // namespace

// URL schemes do not depend on case, so "VELMORA:" counts as well. Text that does not parse as an
// absolute URI is simply not a deep link.
bool is_deep_link(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  return url.has_value() && equal_ignoring_case(url->scheme(), deep_link_scheme);
}

// The app gets plain pointers to the shell and the runtime. The runtime is therefore built in the
// initializer list, and the shell must outlive this object.
Desktop::Desktop(Shell& shell, DesktopOptions options)
    : shell_(shell),
      options_(std::move(options)),
      runtime_(std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.clock = options_.clock})) {
  app_ = std::make_shared<ShellApp>(
      ShellAppParts{&shell_, runtime_.get(), options_.opener, options_.shortcuts, options_.tray});
  dispatcher_ = std::make_shared<commands::Dispatcher>(app_);
  overlay_ = std::make_shared<OverlayControl>(shell_, options_.opener);
  quit_ = std::make_unique<QuitControl>(shell_, app_);
  if (options_.assets) assets_ = std::make_unique<EmbeddedAssets>(*options_.assets);
}

Desktop::~Desktop() {
  // The engine's tasks end first; the runtime goes last, after everything
  // that holds a reference to it.
  if (auto engine = app_->managed().get<engine::Engine>()) engine->shutdown();
  // The dispatcher was built with a share of the app, so it is released before the app's own
  // pointer.
  dispatcher_.reset();
  app_.reset();
  runtime_.reset();
}

// The handlers are set before the loop starts, so they are in place for the first event. They
// capture this or plain pointers to members, so the Desktop must live as long as the shell may
// call them.
int Desktop::run() {
  shell_.set_ipc_handler(make_ipc_handler(dispatcher_));
  if (assets_) {
    shell_.set_page_source([assets = assets_.get()](std::string_view path) { return serve_page(*assets, path); });
  }
  shell_.set_exit_request_handler([this](const ExitRequest& request) { return quit_->on_exit_request(request); });
  shell_.set_exit_handler([this] { quit_->on_exit(); });
  shell_.set_close_request_handler(
      [this](std::string_view label) { return hide_main_window_on_close(shell_, *app_, label); });
  // The shell may ask before setup_app has registered the engine, or after a setup that failed;
  // the answer is then an empty string.
  shell_.set_ui_language_source([this] {
    const auto engine = app_->managed().get<engine::Engine>();
    return engine ? engine->current_settings().ui_language : std::string();
  });
  // Setup runs inside the shell's loop. Its error cannot be returned from the callback, so
  // fail_setup turns it into an exit with code 1.
  return shell_.run([this] {
    if (auto ready = setup_app(); !ready) fail_setup(ready.error());
  });
}

void Desktop::fail_setup(const std::string& error) {
  const std::string message = "Failed to setup app: " + error;
  velm::log::error(desktop_log(), message);
  // Printed as well as logged, because setup can fail before the log file is open or in opening
  // it.
  std::fprintf(stderr, "%s\n", message.c_str());
  // Comes before the exit request so that the mark is already set when quit_ is asked about this
  // exit.
  quit_->mark_prepared();
  shell_.request_exit(1);
}

// The order matters: logging, store, account, engine, then the services that use them, and the
// windows last. Each early return leaves the later parts unmade, so code that reads the managed
// state must cope with a missing engine or account.
std::expected<void, std::string> Desktop::setup_app() {
  commands::ManagedState& managed = app_->managed();
  managed.manage(std::make_shared<commands::TrayMenuState>());

  // Without a filter the logging setup is left as the caller made it.
  if (options_.log_filter) {
    if (auto logging = init_logging(options_.data_dir / "logs", *options_.log_filter); !logging) {
      return std::unexpected(logging.error());
    }
  }
  auto store = store::Store::open(options_.data_dir / "velm.db");
  if (!store) return std::unexpected(store::store_error_display(store.error()));
  velm::log::info(desktop_log(), "starting", velm::log::kv("product", product_name));

  // One client serves both the account and the engine.
  const std::shared_ptr<net::HttpClient> http = account::make_account_http_client();
  // Without a machine id the device is an empty string, and the updater's device key below is
  // derived from the same value.
  const std::string device = options_.machine_id ? account::device_id(*options_.machine_id) : "";
  const auto account = account::Account::create(
      *runtime_, account::AccountConfig{options_.account_origin, device, http,
                                        options_.keyring, commands::make_app_opener(app_),
                                        commands::make_account_shell(app_)});

  // The config is filled completely before Engine::create, which takes it over by move.
  engine::EngineConfig config;
  config.net.managed = std::make_shared<account::ManagedQwenCredentials>(account, std::string(managed_stream_model));
  config.llm_model = options_.llm_model;
  config.voiceprint_model = speaker_model(options_);
  config.meeting_watch_interval_ms = 2000;
  const auto account_ids = std::make_shared<AccountIds>(account);
  config.account_ids = account_ids;
  config.allow_mock_provider = options_.allow_mock_provider;
  config.http = http;
  config.held_journal = options_.data_dir / "held-meetings.journal";
  // Credentials given in the options win over the desktop source.
  auto credentials =
      options_.credentials ? options_.credentials : std::make_shared<account::DesktopCredentialSource>();
  const auto engine = engine::Engine::create(*runtime_, std::move(config), options_.make_backend(), *store,
                                             std::move(credentials),
                                             std::make_shared<WindowEventSink>(shell_, overlay_),
                                             options_.build_provider);
  // From here on the language source in run and the shutdown in the destructor can find the
  // engine.
  managed.manage(engine);

  managed.manage(account);
  // Registered under the interface type, since AccountIds is local to this code and lookups
  // elsewhere cannot name it.
  managed.manage<engine::AccountIdSource>(account_ids);
  account::spawn_account_startup(account);
  // The summary commands wake the upload loop through the notifier.
  const auto sync = std::make_shared<account::SyncNotifier>();
  // The same notifier goes to the managed state and to the loop; with two separate ones a wake-up
  // would not reach the loop.
  managed.manage(sync);
  runtime_->spawn(account::run_sync_loop(*store, account, sync));
  // Must follow the registration of the account, because handle_deep_links fetches it from the
  // managed state and does nothing without it.
  handle_deep_links(options_.args);

  const auto updater = make_updater(options_, app_, device);
  managed.manage(updater);
  if (updater->layer() != nullptr) runtime_->spawn(commands::update_loop(updater, app_));

  (void)commands::apply_hotkeys(*app_, engine->current_settings().hotkeys);

  // Windows come after the managed state is filled, so calls from their pages find the objects
  // they need. The configs carry create = false, and this loop is what creates them.
  for (const WindowConfig& window : window_configs()) {
    if (auto created = shell_.create_window(window); !created) return std::unexpected(created.error());
  }
  spawn_main_window_watch(shell_, app_);
  if (!engine->current_settings().onboarding_done) focus_main_window(shell_, "/onboarding");
  return {};
}

// A link is accepted only as the single argument after the program's name; with more or fewer
// arguments the list is ignored.
void Desktop::handle_deep_links(const std::vector<std::string>& args) {
  const auto account = app_->managed().get<account::Account>();
  if (account && args.size() == 2 && is_deep_link(args[1])) account::handle_deep_link(account, args[1]);
}

// The work is posted to the shell instead of being done in the caller. The hand-over is moved into
// the task because the task can outlive this call.
void Desktop::on_second_instance(HandOver hand_over) {
  (void)shell_.post([this, hand_over = std::move(hand_over)] {
    handle_deep_links(hand_over.args);
    focus_main_window(shell_, std::nullopt);
  });
}

}  // namespace velm::desktop
