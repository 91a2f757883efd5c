#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velm::desktop {

// The one capability of the program: which of the window shell's own
// commands the pages of which windows may call.
struct Capability {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> windows;      // exact window labels
  bool local_only;                                // the program's own pages only
  std::span<const std::string_view> permissions;  // "<area>.default" or "<area>.<operation>"
};

const Capability& app_capability();

// Where a page's call goes once it has passed the check.
enum class CallRoute {
  shell,       // one of the window shell's own commands, granted
  dispatcher,  // one of the program's commands: not governed by the capability
};

// A refused call of one of the shell's own commands; the text names it.
struct CommandRefused {
  std::string message;
};

// Whether a page in the window `window_label`, loaded from the program's own
// pages (`local`) or elsewhere, may make the call `command`. The shell's own
// commands are named "shell:<area>.<operation>"; anything else belongs to
// the program's dispatcher and passes unchecked.
std::expected<CallRoute, CommandRefused> check_call(const Capability& capability,
                                                    std::string_view window_label, bool local,
                                                    std::string_view command);

}  // namespace velm::desktop
