// Where the program keeps its files, by the XDG rules of the user's session.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velm::desktop {

// An XDG base folder: `value` when it is an absolute path, else `fallback`
// under HOME; none without a usable HOME.
std::optional<std::filesystem::path> xdg_base_dir(const char* value, const char* home, std::string_view fallback);

// "$XDG_DATA_HOME/io.velmora.desktop", or "$HOME/.local/share/..." when
// XDG_DATA_HOME is unset, empty or relative; fails without a usable HOME.
std::expected<std::filesystem::path, std::string> app_data_dir(const char* xdg_data_home, const char* home);

// The folder of the running program: its resources lie beside it.
std::filesystem::path program_dir();

// A mimeapps.list text with our handler of "velmora:" links added to its
// [Default Applications] group; none when the scheme has a handler there.
std::optional<std::string> with_url_scheme_default(std::string_view mimeapps_list);

// Makes this program the user's handler of "velmora:" links: writes its
// .desktop entry under `data_home`/applications and the default in
// `config_home`/mimeapps.list, each only when missing. Failures are logged.
void register_url_scheme(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                         const std::filesystem::path& program);

}  // namespace velm::desktop
