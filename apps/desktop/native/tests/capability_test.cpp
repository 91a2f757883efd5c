#include "velm/desktop/capability.h"

#include <gtest/gtest.h>

namespace velm::desktop {
namespace {

struct Call {
  std::string_view command;
  bool allowed;
};

TEST(Capability, GrantsTheSameCallsToEveryWindow) {
  const Call calls[] = {
      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|set_size", true},
      {"plugin:window|set_position", true},
      {"plugin:window|hide", true},
      {"plugin:window|scale_factor", true},
      {"plugin:window|outer_position", true},
      {"plugin:window|outer_size", true},
      {"plugin:path|resolve_directory", true},
      {"plugin:tray|set_tooltip", true},
      {"plugin:window|show", false},
      {"plugin:window|close", false},
      {"plugin:window|set_focus", false},
      {"plugin:window|set_always_on_top", false},
      {"plugin:window|set_content_protected", false},
      {"plugin:deep-link|get_current", false},
      {"plugin:global-shortcut|register", false},
      {"plugin:opener|open_url", false},
      {"plugin:updater|check", false},
      {"plugin:event|hide", false},  // an operation of another area
      {"plugin:window", false},
      {"plugin:", false},
  };
  for (const std::string_view window : {"main", "overlay", "tray"}) {
    for (const Call& call : calls) {
      const auto result = check_call(app_capability(), window, true, call.command);
      if (call.allowed) {
        EXPECT_EQ(result, CallRoute::shell) << window << " " << call.command;
      } else {
        ASSERT_FALSE(result) << window << " " << call.command;
        EXPECT_EQ(result.error().message, std::string(call.command) + " not allowed");
      }
    }
  }
}

TEST(Capability, ProgramCommandsPassUncheckedFromEveryWindow) {
  for (const std::string_view window : {"main", "overlay", "tray", "elsewhere"}) {
    for (const std::string_view command :
         {"get_settings", "start_session", "check_for_updates", "install_update"}) {
      EXPECT_EQ(check_call(app_capability(), window, true, command), CallRoute::dispatcher);
    }
  }
}

TEST(Capability, OtherWindowsAndRemotePagesGetNothing) {
  EXPECT_FALSE(check_call(app_capability(), "popup", true, "plugin:event|listen"));
  EXPECT_FALSE(check_call(app_capability(), "Main", true, "plugin:event|listen"));
  EXPECT_FALSE(check_call(app_capability(), "main", false, "plugin:event|listen"));
}

}  // namespace
}  // namespace velm::desktop
