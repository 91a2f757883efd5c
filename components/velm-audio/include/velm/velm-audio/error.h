// The one error of the audio platform: every backend operation, audio stream,
// resampler and the virtual-cable installer report failures as an AudioError.
// Its display texts are fixed; at the IPC boundary it becomes an AppError
// {code, message} whose code depends only on the kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velm/shared-types/permission_kind.h"

namespace velm::audio {

struct AudioError {
  enum class Kind : std::uint8_t {
    PermissionDenied,    // permission
    MeetingAppNotFound,  // text
    DeviceUnavailable,   // text
    DriverNotInstalled,  // no payload
    UnsupportedOs,       // text
    Resampler,           // text
    Platform,            // text (the failing step and the system's text) and code
    NoSoundServer,       // text (why none answers): nothing can be listed or opened until one runs
  };

  Kind kind = Kind::Platform;
  PermissionKind permission = PermissionKind::microphone;  // PermissionDenied only
  std::string text;        // payload text; the message for Platform
  std::int32_t code = 0;   // Platform only: the system's error code (HRESULT), 0 for our own texts

  static AudioError permission_denied(PermissionKind kind) { return {Kind::PermissionDenied, kind, {}, 0}; }
  static AudioError meeting_app_not_found(std::string text) { return payload(Kind::MeetingAppNotFound, std::move(text)); }
  static AudioError device_unavailable(std::string text) { return payload(Kind::DeviceUnavailable, std::move(text)); }
  static AudioError driver_not_installed() { return payload(Kind::DriverNotInstalled, {}); }
  static AudioError unsupported_os(std::string text) { return payload(Kind::UnsupportedOs, std::move(text)); }
  static AudioError resampler(std::string text) { return payload(Kind::Resampler, std::move(text)); }
  static AudioError no_sound_server(std::string text) { return payload(Kind::NoSoundServer, std::move(text)); }
  static AudioError platform(std::string message, std::int32_t code) {
    return {Kind::Platform, PermissionKind::microphone, std::move(message), code};
  }

  bool operator==(const AudioError&) const = default;

 private:
  static AudioError payload(Kind kind, std::string text) {
    return {kind, PermissionKind::microphone, std::move(text), 0};
  }
};

// Appends the display text, e.g. "audio device unavailable: x" or
// "platform error -2147024891: reading the endpoint".
void fmt_audio_error(const AudioError& error, std::string& sink);
std::string audio_error_display(const AudioError& error);

// The AppError code of the error's kind: "audio.permission_denied",
// "session.no_meeting", "audio.device_unavailable", "audio.driver_missing",
// "audio.unsupported_os", "internal" for Resampler and Platform, or
// "audio.no_sound_server".
std::string_view audio_error_code(const AudioError& error);

// The {code, message} pair the IPC layer sends as its AppError; the message
// is the display text.
struct AudioErrorReply {
  std::string code;
  std::string message;

  bool operator==(const AudioErrorReply&) const = default;
};
AudioErrorReply audio_error_to_app_error(AudioError error);

}  // namespace velm::audio

// Log fields and messages format an AudioError as its display text.
template <>
struct fmt::formatter<velm::audio::AudioError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const velm::audio::AudioError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velm::audio::audio_error_display(error), ctx);
  }
};
