/*
 * Keeps each URL and sound settings page it is asked to open in a list instead of opening it, and
 * hands the lists back as copies; while an error is set, both open calls return it and record
 * nothing. One mutex guards the whole state.
 */
#include "velm/velm-platform/opener.h"

namespace velm::platform {

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  opened_.emplace_back(url);
  return {};
}

std::expected<void, std::string> RecordingOpener::open_sound_settings(SoundSettingsPage page) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  sound_settings_.push_back(page);
  return {};
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<SoundSettingsPage> RecordingOpener::sound_settings_opened() const {
  std::lock_guard lock(mutex_);
  return sound_settings_;
}

}  // namespace velm::platform
