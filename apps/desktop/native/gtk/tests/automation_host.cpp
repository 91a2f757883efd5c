// The shell with the test pages, as a program that WebKitWebDriver starts:
// its page calls answer with their own arguments.
#include <cstdio>

#include "fixture_pages.h"
#include "velm/desktop/app_config.h"
#include "velm/desktop/gtk_shell.h"

int main() {
  using namespace velm::desktop;
  auto shell = open_gtk_shell(gtk_shell_options_from_environment(nullptr));
  if (!shell) {
    std::fprintf(stderr, "automation host: %s\n", shell.error().c_str());
    return 1;
  }
  const EmbeddedAssets assets(gtk_fixture_assets());
  (*shell)->set_page_source([&](std::string_view path) { return gtk::testing::serve_page(assets, path); });
  (*shell)->set_ipc_handler([](PageCall call) { call.reply(true, call.args_json); });
  for (const WindowConfig& config : window_configs()) {
    if (auto created = (*shell)->create_window(config); !created) {
      std::fprintf(stderr, "automation host: %s\n", created.error().c_str());
      return 1;
    }
  }
  return (*shell)->run([] {});
}
