/*
 * Works out where the app's data and program lie, and makes the app the desktop's default for
 * velmora links. Registration writes a desktop entry first, then names that entry in
 * mimeapps.list; the list's new text is computed by a function that touches no files. A failed
 * registration is only logged.
 */
#include "velm/desktop/paths.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "velm/desktop/app_config.h"
#include "velm/shared-types/log.h"

namespace velm::desktop {

namespace {

spdlog::logger& paths_log() {
  static const auto log = velm::log::logger("velm_desktop_lib");
  return *log;
}

constexpr std::string_view scheme_mime = "x-scheme-handler/velmora";

std::string desktop_entry_name() { return fmt::format("{}.desktop", identifier); }

// A program path as one argument of a desktop entry's Exec key.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // A backslash goes before each of these four, so /opt/a$b comes out as "/opt/a\$b", quotes
    // included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

bool write_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code error;
  // The error is not checked here: without the folder the open fails, and the flush below then
  // reports false.
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

// Returns the whole new text of the list, or nothing when the default group already has a line for
// the scheme, whichever program that line names.
std::optional<std::string> with_url_scheme_default(std::string_view mimeapps_list) {
  std::istringstream lines{std::string(mimeapps_list)};
  std::string line, out, group;
  bool added = false;
  while (std::getline(lines, line)) {
    if (line.starts_with('[')) {
      // The next header ends the default group, so the new line goes in just before it and still
      // belongs to that group.
      if (group == "[Default Applications]" && !added) {
        out += fmt::format("{}={};\n", scheme_mime, desktop_entry_name());
        added = true;
      }
      group = line;
    } else if (group == "[Default Applications]" && line.starts_with(std::string(scheme_mime) + "=")) {
      return std::nullopt;
    }
    out += line + '\n';
  }
  if (!added) {
    // A list that ends inside the default group needs only the line; any other, an empty one
    // included, gets the header too.
    if (group != "[Default Applications]") out += "[Default Applications]\n";
    out += fmt::format("{}={};\n", scheme_mime, desktop_entry_name());
  }
  return out;
}

// A relative or empty value counts as unset. With no value, home "/home/u" and fallback
// ".local/share" give "/home/u/.local/share".
std::optional<std::filesystem::path> xdg_base_dir(const char* value, const char* home, std::string_view fallback) {
  if (value && *value == '/') return std::filesystem::path(value);
  if (!home || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

std::expected<std::filesystem::path, std::string> app_data_dir(const char* xdg_data_home, const char* home) {
  const auto base = xdg_base_dir(xdg_data_home, home, ".local/share");
  if (!base) return std::unexpected(std::string("cannot find the data folder: HOME is not set"));
  return *base / identifier;
}

std::filesystem::path program_dir() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // If the working directory cannot be read either, the result is an empty path.
  return error ? std::filesystem::current_path(error) : self.parent_path();
}

void register_url_scheme(const std::filesystem::path& data_home, const std::filesystem::path& config_home,
                         const std::filesystem::path& program) {
  const auto entry = data_home / "applications" / desktop_entry_name();
  std::error_code error;
  // An entry that is already there is kept unchanged.
  if (!std::filesystem::exists(entry, error)) {
    const std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\n"
        "MimeType={};\n",
        product_name, exec_quoted(program.string()), scheme_mime);
    if (!write_file(entry, text)) {
      velm::log::warn(paths_log(), "could not register the velmora links", velm::log::kv("file", entry.string()));
      // Stopping here keeps the list from naming an entry that does not exist.
      return;
    }
  }
  const auto list_path = config_home / "mimeapps.list";
  std::ifstream in(list_path, std::ios::binary);
  std::stringstream current;
  current << in.rdbuf();
  // A missing list reads as empty text, so it is created with just the group and its line.
  if (const auto updated = with_url_scheme_default(current.str()); updated && !write_file(list_path, *updated)) {
    velm::log::warn(paths_log(), "could not register the velmora links", velm::log::kv("file", list_path.string()));
  }
}

}  // namespace velm::desktop
