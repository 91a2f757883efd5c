// The running program on a window shell: the set-up that brings every
// service up in order, the bridge, the quit, the second-start hand-over.
//
//   Desktop desktop(shell, options);
//   return desktop.run();   // the loop's exit code
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velm/desktop/asset_table.h"
#include "velm/desktop/logging.h"
#include "velm/desktop/quit.h"
#include "velm/desktop/shell.h"
#include "velm/desktop/single_instance.h"
#include "velm/velm-engine/engine.h"

namespace velm::platform {
class Keyring;
class Opener;
class MachineIdSource;
}  // namespace velm::platform
namespace velm::commands {
class Dispatcher;
class GlobalShortcutLayer;
class SelfUpdateLayer;
class TrayLayer;
}  // namespace velm::commands
namespace velm::account {
class Account;
}

namespace velm::desktop {

class ShellApp;
class OverlayControl;

struct DesktopOptions {
  std::vector<std::string> args;                          // the command line, program path first
  std::filesystem::path data_dir;                         // holds velm.db and logs/
  std::optional<LogFilter> log_filter;                    // none: the process's logging is left alone
  std::optional<std::string> llm_model;                   // overrides the polish model
  std::optional<std::filesystem::path> voiceprint_model;  // set: used as given, unchecked
  std::filesystem::path resource_dir;                     // where models/voiceprint.onnx is looked for
  std::shared_ptr<runtime::Clock> clock;                  // null: the system clock
  std::function<std::shared_ptr<audio::AudioBackend>()> make_backend;
  std::shared_ptr<engine::ProviderCredentialSource> credentials;  // null: the account's managed stream
  bool allow_mock_provider = false;
  engine::ProviderBuilder build_provider;  // none: the providers' own factory
  std::string account_origin;
  std::shared_ptr<platform::Keyring> keyring;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::MachineIdSource> machine_id;
  commands::GlobalShortcutLayer* shortcuts = nullptr;
  commands::TrayLayer* tray = nullptr;
  const AssetTableDescription* assets = nullptr;  // null: the private scheme serves nothing
  // Builds the self-update layer, handed what ends the loop for a restart
  // into the installed version. None: updates are off.
  std::function<std::shared_ptr<commands::SelfUpdateLayer>(std::function<void()> restart)> make_update_layer;
  std::string update_endpoint;  // asked for updates when the layer is built
};

// "velmora:..." (scheme compared without case) and a URL at that.
bool is_deep_link(std::string_view text);

class Desktop {
 public:
  Desktop(Shell& shell, DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Runs the loop; the set-up runs once it is ready. A failed set-up ends
  // the loop with 1 after "Failed to setup app: <error>" on stderr.
  int run();

  // A second start's command line, from any thread: a lone deep link goes
  // to the account, and the main window comes to the front either way.
  void on_second_instance(HandOver hand_over);

  std::shared_ptr<ShellApp> app() const { return app_; }

 private:
  std::expected<void, std::string> setup_app();
  void fail_setup(const std::string& error);
  void handle_deep_links(const std::vector<std::string>& args);

  Shell& shell_;
  DesktopOptions options_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<ShellApp> app_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::shared_ptr<OverlayControl> overlay_;
  std::unique_ptr<QuitControl> quit_;
  std::unique_ptr<EmbeddedAssets> assets_;
};

}  // namespace velm::desktop
