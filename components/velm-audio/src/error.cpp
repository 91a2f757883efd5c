/*
 * Gives each AudioError its display text and its reply code, both chosen by kind.
 * audio_error_to_app_error joins the two, taking the text from audio_error_display, which wraps
 * fmt_audio_error around an empty string.
 */
#include "velm/velm-audio/error.h"

#include <array>
#include <iterator>

namespace velm::audio {

void fmt_audio_error(const AudioError& error, std::string& sink) {
  auto out = std::back_inserter(sink);
  // There is no default case, so a compiler can warn about an unhandled kind; a value outside the
  // enumeration would append nothing.
  switch (error.kind) {
    case AudioError::Kind::PermissionDenied:
      fmt::format_to(out, "permission denied: {}", fmt_permission_kind(error.permission));
      return;
    case AudioError::Kind::MeetingAppNotFound:
      fmt::format_to(out, "meeting app not found or not producing audio: {}", error.text);
      return;
    case AudioError::Kind::DeviceUnavailable:
      fmt::format_to(out, "audio device unavailable: {}", error.text);
      return;
    case AudioError::Kind::DriverNotInstalled:
      sink += "virtual microphone driver is not installed";
      return;
    case AudioError::Kind::UnsupportedOs:
      fmt::format_to(out, "unsupported OS version: {}", error.text);
      return;
    case AudioError::Kind::Resampler:
      fmt::format_to(out, "resampler error: {}", error.text);
      return;
    case AudioError::Kind::Platform:
      // Code 5 with text "x" gives "platform error 5: x".
      fmt::format_to(out, "platform error {}: {}", error.code, error.text);
      return;
    case AudioError::Kind::NoSoundServer:
      fmt::format_to(out, "no sound server: {}", error.text);
      return;
  }
}

std::string audio_error_display(const AudioError& error) {
  std::string text;
  fmt_audio_error(error, text);
  return text;
}

std::string_view audio_error_code(const AudioError& error) {
  // Indexed by the value of Kind, so order and length must follow that enumeration:
  // DriverNotInstalled is 3 and picks "audio.driver_missing", while Resampler (5) and Platform (6)
  // both pick "internal".
  static constexpr std::array<std::string_view, 8> kCodes = {
      "audio.permission_denied", "session.no_meeting", "audio.device_unavailable", "audio.driver_missing",
      "audio.unsupported_os",    "internal",           "internal",                 "audio.no_sound_server",
  };
  return kCodes[static_cast<std::size_t>(error.kind)];
}

AudioErrorReply audio_error_to_app_error(AudioError error) {
  return {std::string(audio_error_code(error)), audio_error_display(error)};
}

}  // namespace velm::audio
