#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velm::desktop {

enum class WindowTheme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };

// A position in logical pixels.
struct LogicalPoint {
  double x;
  double y;
};

// What the window shell needs to build one window. Defaults are the shell's
// own; only the settings in which a window of ours differs are listed.
struct WindowConfig {
  std::string_view label = "main";
  bool create = true;  // the shell creates the window itself at start
  std::string_view url = "index.html";
  std::optional<std::string_view> title;  // none: the shell's own title
  double width = 800;                     // logical pixels
  double height = 600;                    // logical pixels
  std::optional<double> min_width;        // logical pixels
  std::optional<double> min_height;       // logical pixels
  bool center = false;
  bool resizable = true;
  bool focus = true;    // takes the focus when created
  bool visible = true;  // shown at creation
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool content_protected = false;  // kept out of screen capture and sharing
  bool skip_taskbar = false;
  bool shadow = true;
  std::optional<WindowTheme> theme;  // none: follows the system
  bool visible_on_all_workspaces = false;
  bool accept_first_mouse = false;  // macOS only
  TitleBarStyle title_bar_style = TitleBarStyle::visible;  // macOS only
  bool hidden_title = false;                               // macOS only
  std::optional<LogicalPoint> traffic_light_position;      // macOS only
};

// The three windows, in the order the program creates them.
std::span<const WindowConfig, 3> window_configs();

// The content-security policy of every page, without `script-src` (the
// shell adds it per page). Images may also come from the sign-in provider's
// account-picture host; the IPC channel is reached as "ipc:" or through our
// own private URI scheme.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data: https://*.googleusercontent.com; "
    "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: velm-ipc://localhost";

// Where the windows load their pages in development.
inline constexpr std::string_view dev_server_url = "http://localhost:1420";
// The built front-end, relative to the desktop program's source folder.
inline constexpr std::string_view frontend_dist = "../dist";
// The packaging icons, relative to the desktop program's source folder.
inline constexpr std::array<std::string_view, 5> bundle_icons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The program's identity.
inline constexpr std::string_view product_name = "Velmora";
inline constexpr std::string_view version_text = "0.1.9";
inline constexpr std::string_view identifier = "io.velmora.desktop";

// A semantic version without pre-release or build metadata.
struct SemanticVersion {
  std::uint64_t major;
  std::uint64_t minor;
  std::uint64_t patch;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH" (decimal, no leading zeros); none otherwise.
constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t end = i + 1 < parts.size() ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || digits.size() > 19) {
      return std::nullopt;
    }
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + static_cast<std::uint64_t>(c - '0');
    }
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

// A version text that does not parse stops the build rather than the start.
inline constexpr SemanticVersion app_version = parse_semantic_version(version_text).value();

// The package information that travels with the configuration.
struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};
inline constexpr PackageInfo package_info = {
    product_name, app_version, "",
    "Desktop program of Velmora: windows, tray, shortcuts and the commands that connect the "
    "interpreting engine to its pages",
    "velm-desktop"};

// The deep-link and updater plug-in settings, as one JSON object keyed by
// plug-in name. The updater key is the build's VELM_UPDATER_PUBKEY.
std::string plugin_settings_json();

// The updater's public key: Base64 of a minisign public-key file.
std::string_view updater_public_key();

}  // namespace velm::desktop
