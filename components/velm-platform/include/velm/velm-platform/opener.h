// Opens a URL with the desktop's default handler for its scheme (the
// default browser for web pages), the way xdg-open does, and the desktop's
// sound settings, which have no address to open on Linux.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::platform {

// The part of the sound settings to show first, where the program can choose.
enum class SoundSettingsPage : unsigned char { output, input };

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the handler and returns without waiting for it; the error says
  // why it could not be started.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Starts the desktop's sound settings the same way; fails when there are
  // none installed.
  virtual std::expected<void, std::string> open_sound_settings(SoundSettingsPage page) = 0;
};

// The command line of the sound settings on this desktop: GNOME's or KDE's
// settings panel in their own sessions (`desktop` is XDG_CURRENT_DESKTOP;
// each refuses to run elsewhere), else PulseAudio Volume Control. Only
// programs found on `search_path` (PATH's form) count; nothing when none is.
std::optional<std::vector<std::string>> sound_settings_command(std::string_view search_path, std::string_view desktop,
                                                               SoundSettingsPage page);

// Runs `program` (found on PATH) with the URL as its one argument, with no
// shell in between; the child is reaped in the background and a non-zero
// exit is logged under `velm_platform::opener`. The sound settings are
// chosen by `sound_settings_command` from PATH and XDG_CURRENT_DESKTOP at
// each call, so a program installed meanwhile counts.
std::shared_ptr<Opener> make_spawn_opener(std::string program = "xdg-open");

// Records every URL and sound settings page; scripted to fail.
class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_sound_settings(SoundSettingsPage page) override;

  void fail_with(std::optional<std::string> error);
  std::vector<std::string> opened() const;
  std::vector<SoundSettingsPage> sound_settings_opened() const;

 private:
  mutable std::mutex mutex_;  // guards the three below
  std::vector<std::string> opened_;
  std::vector<SoundSettingsPage> sound_settings_;
  std::optional<std::string> failure_;
};

}  // namespace velm::platform
