// velm_desktop: the virtual-cable set-up mode, or the program itself on the
// window shell, one per user.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "velm/desktop/app_config.h"
#include "velm/desktop/desktop.h"
#include "velm/desktop/embedded_assets.h"
#include "velm/desktop/paths.h"
#include "velm/desktop/setup_mode.h"
#include "velm/desktop/shell_app.h"
#include "velm/desktop/shortcuts/x11_shortcuts.h"
#include "velm/desktop/signals.h"
#include "velm/desktop/single_instance.h"
#include "velm/desktop/tray/sni_tray.h"
#include "velm/desktop/updater/linux_updater.h"
#include "velm/shared-types/log.h"
#include "velm/velm-account/origin.h"
#include "velm/velm-commands/hotkey_control.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-platform/machine_id.h"
#include "velm/velm-platform/opener.h"
#include "velm/velm-platform/pulse_world.h"
#ifdef VELM_HAVE_WINDOW_SHELL
#include "velm/desktop/gtk_shell.h"
#endif

namespace {

using namespace velm::desktop;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string working_dir() {
  std::error_code error;
  return std::filesystem::current_path(error).string();
}

// Deliveries that arrive before the program is up wait for it.
class HandOverRelay {
 public:
  void deliver(HandOver hand_over) {
    std::lock_guard lock(mutex_);
    if (target_) {
      target_->on_second_instance(std::move(hand_over));
    } else {
      waiting_.push_back(std::move(hand_over));
    }
  }
  void attach(Desktop* target) {
    std::lock_guard lock(mutex_);
    target_ = target;
    if (!target_) return;
    for (auto& waiting : waiting_) target_->on_second_instance(std::move(waiting));
    waiting_.clear();
  }

 private:
  std::mutex mutex_;  // guards both below
  Desktop* target_ = nullptr;
  std::vector<HandOver> waiting_;
};

// The program once it runs; the desktop's layers hear the user before the
// program is built and after it has gone, and then drop what they hear.
using RunningDesktop = std::atomic<Desktop*>;

std::unique_ptr<velm::commands::GlobalShortcutLayer> open_shortcuts(Shell& shell, RunningDesktop& running) {
  return velm::desktop::shortcuts::make_global_shortcuts(
      nullptr,
      [&running](const velm::commands::Shortcut& shortcut, velm::commands::ShortcutState state) {
        if (Desktop* desktop = running.load()) velm::commands::handle_shortcut_event(desktop->app(), shortcut, state);
      },
      [&shell](std::function<void()> task) { (void)shell.post(std::move(task)); });
}

// On the window thread, whose main context the tray's D-Bus handlers run on.
std::unique_ptr<velm::commands::TrayLayer> open_tray(RunningDesktop& running) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    velm::log::warn(*velm::log::logger("velm_desktop_lib::tray"), "no session bus: the tray is off",
                    velm::log::kv("error", error != nullptr ? error->message : "unknown"));
    g_clear_error(&error);
    return std::make_unique<UnavailableTray>();
  }
  auto tray = velm::desktop::tray::make_sni_tray(
      bus, {.opening =
                [&running] {
                  if (Desktop* desktop = running.load()) velm::commands::handle_tray_opening(*desktop->app());
                },
            .selected =
                [&running](std::string id) {
                  if (Desktop* desktop = running.load()) velm::commands::handle_tray_menu_event(*desktop->app(), id);
                }});
  g_object_unref(bus);
  return tray;
}

// The install folder of the running program (it holds bin/velm_desktop);
// read once at start, since an install moves the running tree aside.
std::filesystem::path running_install_prefix() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : updater::install_prefix_of(program);
}

void build_updater(DesktopOptions& options, const std::filesystem::path& prefix) {
  options.update_endpoint = updater::update_endpoint(std::getenv("VELM_UPDATE_ENDPOINT"), options.account_origin);
  options.make_update_layer = [prefix](std::function<void()> restart) {
    return updater::make_linux_updater({.public_key = std::string(updater_public_key()),
                                        .current_version = std::string(version_text),
                                        .install_prefix = prefix,
                                        .on_restart = std::move(restart)});
  };
}

// Starts the installed version in place of this process, once everything
// of this run has shut down. The links this start was given have been
// handled: the new run must not act on them again.
int restart_installed(const std::filesystem::path& prefix, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    if (argv.empty() || !is_deep_link(arg)) argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  updater::exec_installed_program(prefix, argv.data());
  const std::string reason = std::strerror(errno);
  const std::string program = (prefix / "bin" / "velm_desktop").string();
  velm::log::error(*velm::log::logger("velm_desktop_lib::updater"), "restart into the update failed",
                   velm::log::kv("program", program), velm::log::kv("error", reason));
  std::fprintf(stderr, "velm_desktop: the update is installed, but %s could not be started: %s\n",
               program.c_str(), reason.c_str());
  return 1;
}

int run_program(const std::vector<std::string>& args, const std::filesystem::path& prefix) {
  silence_logging();

  HandOverRelay relay;
  std::unique_ptr<InstanceServer> instance;
  const auto socket = instance_socket_path();
  auto claim = socket ? claim_instance(*socket, HandOver{args, working_dir()},
                                       [&relay](HandOver hand_over) { relay.deliver(std::move(hand_over)); })
                      : std::unexpected(ClaimError{socket.error()});
  if (claim && std::holds_alternative<HandedOver>(*claim)) return 0;
  if (claim) {
    instance = std::move(std::get<std::unique_ptr<InstanceServer>>(*claim));
  } else if (claim.error().held) {
    // Running beside a live instance would share its data folder and end its meeting.
    std::fprintf(stderr, "velm_desktop: %s\n", claim.error().message.c_str());
    return 1;
  } else {
    // A second start could not find this one; still better than no program.
    std::fprintf(stderr, "velm_desktop: running without the single-instance lock: %s\n",
                 claim.error().message.c_str());
  }
  // Only the one running instance clears what an earlier install swapped out.
  updater::remove_previous_install(prefix);

  const auto data_dir = app_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!data_dir) {
    std::fprintf(stderr, "Failed to setup app: %s\n", data_dir.error().c_str());
    return 1;
  }
  const auto opener = velm::platform::make_spawn_opener();
#ifdef VELM_HAVE_WINDOW_SHELL
  auto shell = open_gtk_shell(gtk_shell_options_from_environment(opener));
#else
  std::expected<std::unique_ptr<Shell>, std::string> shell =
      std::unexpected(std::string("this build has no window shell (velm-desktop-gtk was not built)"));
#endif
  if (!shell) {
    std::fprintf(stderr, "velm_desktop: %s\n", shell.error().c_str());
    return 1;
  }
  if (const auto config_home = xdg_base_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), ".config")) {
    register_url_scheme(data_dir->parent_path(), *config_home, program_dir() / "velm_desktop");
  }

  RunningDesktop running{nullptr};
  const auto shortcuts = open_shortcuts(**shell, running);
  const auto tray = open_tray(running);
  DesktopOptions options;
  options.args = args;
  options.data_dir = *data_dir;
  options.log_filter = LogFilter::from_environment(std::getenv("VELM_LOG"));
  if (auto model = environment("VELM_LLM_MODEL"); model && !model->empty()) options.llm_model = std::move(model);
  options.voiceprint_model = environment("VELM_VOICEPRINT_MODEL");
  options.resource_dir = program_dir();
  // The volume ledger lives beside the database, so a crash while the meeting
  // app is turned down is put right at the next start.
  options.make_backend = [dir = *data_dir] { return velm::platform::select_platform_audio_backend(dir); };
  options.account_origin = velm::account::account_origin_at_start();
  options.keyring = velm::platform::make_secret_service_keyring();
  options.opener = opener;
  options.machine_id = velm::platform::make_file_machine_id_source();
  options.shortcuts = shortcuts.get();
  options.tray = tray.get();
  build_updater(options, prefix);
#ifdef VELM_HAVE_EMBEDDED_ASSETS
  options.assets = &embedded_assets();
#endif
  Desktop desktop(**shell, std::move(options));
  relay.attach(&desktop);
  running = &desktop;
  const ExitSignals signals([&shell](int) { (*shell)->request_exit(0); });
  const int code = desktop.run();
  running = nullptr;
  relay.attach(nullptr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (wants_setup_mode(args)) {
    return run_setup_mode(args, {.connect = [] {
                                   auto world = velm::platform::pulse_world_new();
                                   return world && (*world)->reachable() ? *world : nullptr;
                                 }});
  }
  const std::filesystem::path prefix = running_install_prefix();
  const int code = run_program(args, prefix);
  return code == updater::kRestartExitCode ? restart_installed(prefix, args) : code;
}
