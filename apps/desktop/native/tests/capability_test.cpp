/*
 * Pins which page calls the program's capability lets through and where they go. check_call takes
 * the window label, whether the page is the program's own, and the command; it answers with a
 * route or with an error whose message goes back to the page. Commands starting with shell: are
 * checked against the granted list, the others go to the dispatcher.
 */
#include "velm/desktop/capability.h"

#include <gtest/gtest.h>

namespace velm::desktop {
namespace {

// One command and whether the capability must grant it; the table below is run for each of the
// three windows.
struct Call {
  std::string_view command;
  bool allowed;
};

TEST(Capability, GrantsTheSameCallsToEveryWindow) {
  const Call calls[] = {
      {"shell:event.listen", true},
      {"shell:event.unlisten", true},
      {"shell:window.start_dragging", true},
      {"shell:window.toggle_maximize", true},
      {"shell:window.set_size", true},
      {"shell:window.set_position", true},
      {"shell:window.hide", true},
      {"shell:window.scale_factor", true},
      {"shell:window.outer_position", true},
      {"shell:window.outer_size", true},
      {"shell:window.is_visible", true},
      {"shell:window.current_monitor", true},
      // Operations the shell does not have and no page calls.
      {"shell:path.resolve_directory", false},
      {"shell:tray.set_tooltip", false},
      {"shell:tray.set_icon_as_template", false},
      {"shell:tray.set_temp_dir_path", false},
      {"shell:tray.set_show_menu_on_left_click", false},
      {"shell:menu.set_as_app_menu", false},
      {"shell:event.emit", false},
      {"shell:app.version", false},
      {"shell:window.show", false},
      {"shell:window.close", false},
      {"shell:window.set_focus", false},
      {"shell:window.set_always_on_top", false},
      {"shell:window.set_content_protected", false},
      {"shell:deep-link.get_current", false},
      {"shell:global-shortcut.register", false},
      {"shell:opener.open_url", false},
      {"shell:updater.check", false},
      {"shell:event.hide", false},  // an operation of another area
      {"shell:window", false},
      {"shell:", false},
  };
  for (const std::string_view window : {"main", "overlay", "tray"}) {
    for (const Call& call : calls) {
      const auto result = check_call(app_capability(), window, true, call.command);
      if (call.allowed) {
        EXPECT_EQ(result, CallRoute::shell) << window << " " << call.command;
      } else {
        // Fatal, because reading error() from a result that holds a route is undefined.
        ASSERT_FALSE(result) << window << " " << call.command;
        EXPECT_EQ(result.error().message, std::string(call.command) + " not allowed");
      }
    }
  }
}

TEST(Capability, ProgramCommandsPassUncheckedFromEveryWindow) {
  // The label "elsewhere" belongs to no window of the capability and still passes: for commands
  // without the shell: prefix the label plays no part here.
  for (const std::string_view window : {"main", "overlay", "tray", "elsewhere"}) {
    for (const std::string_view command :
         {"get_settings", "start_session", "check_for_updates", "install_update"}) {
      EXPECT_EQ(check_call(app_capability(), window, true, command), CallRoute::dispatcher);
    }
  }
}

TEST(Capability, OtherWindowsAndRemotePagesGetNothing) {
  EXPECT_FALSE(check_call(app_capability(), "popup", true, "shell:event.listen"));
  // Labels are compared with case, so "Main" is not the main window.
  EXPECT_FALSE(check_call(app_capability(), "Main", true, "shell:event.listen"));
  // The same window and command are granted above; the false flag alone turns this call down.
  EXPECT_FALSE(check_call(app_capability(), "main", false, "shell:event.listen"));
}

}  // namespace
}  // namespace velm::desktop
