// The choice of the sound settings program from PATH and XDG_CURRENT_DESKTOP
// on any text: what it chooses is a program of the fixed list, found under an
// absolute folder of the path, with that program's own argument.
#include <velm/velm-platform/opener.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

bool chosen_well(const std::vector<std::string>& command, std::string_view path) {
  static constexpr std::array<std::string_view, 3> programs = {"/gnome-control-center", "/systemsettings",
                                                               "/pavucontrol"};
  static constexpr std::array<std::string_view, 4> arguments = {"sound", "kcm_pulseaudio", "--tab=3", "--tab=4"};
  if (command.size() != 2 || !command[0].starts_with('/')) return false;
  bool known = false;
  for (std::string_view program : programs) known = known || command[0].ends_with(program);
  bool argument = false;
  for (std::string_view a : arguments) argument = argument || command[1] == a;
  const std::string_view folder = std::string_view(command[0]).substr(0, command[0].rfind('/'));
  return known && argument && path.find(folder) != std::string_view::npos;
}

}  // namespace

// The input: the search path, a NUL, the desktop names.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  const std::string_view path = text.substr(0, split);
  const std::string_view desktop = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  for (const auto page : {velm::platform::SoundSettingsPage::output, velm::platform::SoundSettingsPage::input}) {
    if (auto command = velm::platform::sound_settings_command(path, desktop, page)) {
      VELM_FUZZ_CHECK(chosen_well(*command, path));
    }
  }
  return 0;
}
