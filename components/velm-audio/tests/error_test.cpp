/*
 * Pins the wording and the application code of a table of audio errors. Each error goes through
 * the display function, the fmt formatter and the conversion to a reply, and the first two must
 * agree word for word.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velm/velm-audio/error.h"

namespace velm::audio {
namespace {

TEST(AudioError, DisplayTextsAndAppErrorCodes) {
  struct Case {
    AudioError error;
    const char* display;
    const char* code;
  };
  // Several errors may share a code: resampler and platform errors both reply "internal", so only
  // the text tells them apart. The platform number is passed after the message but shown before
  // it.
  const Case cases[] = {
      {AudioError::permission_denied(PermissionKind::system_audio), "permission denied: SystemAudio",
       "audio.permission_denied"},
      {AudioError::permission_denied(PermissionKind::microphone), "permission denied: Microphone",
       "audio.permission_denied"},
      {AudioError::meeting_app_not_found("pid 42"), "meeting app not found or not producing audio: pid 42",
       "session.no_meeting"},
      {AudioError::device_unavailable("velm-playback did not open in time"),
       "audio device unavailable: velm-playback did not open in time", "audio.device_unavailable"},
      {AudioError::driver_not_installed(), "virtual microphone driver is not installed", "audio.driver_missing"},
      {AudioError::unsupported_os("build 18363"), "unsupported OS version: build 18363", "audio.unsupported_os"},
      {AudioError::resampler("bad"), "resampler error: bad", "internal"},
      {AudioError::platform("starting the installer: Access is denied.", -2147024891),
       "platform error -2147024891: starting the installer: Access is denied.", "internal"},
      {AudioError::no_sound_server("connecting to the sound server: Connection refused"),
       "no sound server: connecting to the sound server: Connection refused", "audio.no_sound_server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(audio_error_display(c.error), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    // The reply carries the full display text beside the code, so a change of wording changes the
    // reply too.
    EXPECT_EQ(audio_error_to_app_error(c.error), (AudioErrorReply{c.code, c.display}));
  }
}

}  // namespace
}  // namespace velm::audio
