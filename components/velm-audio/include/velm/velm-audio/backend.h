// The audio device interface the engine holds for the life of the process,
// and the records that cross it.
//
// Samples never cross this interface: the open operations take the engine's
// FanOut (captured samples go there) and Mixer (played samples come from
// there) and move them into the stream's worker threads. Every operation may
// be called from any thread; queries may block while they talk to the audio
// service, so callers run them off the async runtime's threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velm/velm-audio/error.h"
#include "velm/velm-audio/mixer.h"

namespace velm::audio {

// A meeting app that currently has an audio session. JSON keys in field order:
// bundleId, name, pid, inCall, callStartedAtUnixMs, isBrowser, producingAudio.
struct MeetingApp {
  std::string bundle_id;             // identifier from the meeting-app table, e.g. "us.zoom.xos"
  std::string name;                  // display name
  std::optional<std::uint32_t> pid;  // process id of the session found
  bool in_call = false;
  std::optional<std::int64_t> call_started_at_unix_ms;  // first seen in the current call; only while in_call
  bool is_browser = false;
  bool producing_audio = false;  // the session makes sound now

  bool operator==(const MeetingApp&) const = default;
};

// What a meeting capture follows: a known app by bundle id (matched without
// ASCII case) or the process tree that holds a process id.
struct MeetingTarget {
  struct BundleId {
    std::string value;
    bool operator==(const BundleId&) const = default;
  };
  struct Pid {
    std::uint32_t value = 0;
    bool operator==(const Pid&) const = default;
  };
  std::variant<BundleId, Pid> target;

  bool operator==(const MeetingTarget&) const = default;
};

// One render endpoint the user may choose as the listening output.
// JSON keys in field order: uid, name, isHeadphones, isSystemDefault.
struct OutputDevice {
  std::string uid;                    // endpoint id, given back to set_output_device
  std::string name;                   // friendly name
  std::optional<bool> is_headphones;  // none when the form factor is unknown
  bool is_system_default = false;

  bool operator==(const OutputDevice&) const = default;
};

// JSON keys in field order: reduceTransparency, increaseContrast, reduceMotion.
struct AccessibilityPrefs {
  bool reduce_transparency = false;
  bool increase_contrast = false;
  bool reduce_motion = false;

  bool operator==(const AccessibilityPrefs&) const = default;
};

// State of the default devices and of the virtual cable.
struct DeviceReport {
  std::optional<std::string> microphone;  // default capture endpoint's name
  std::optional<std::string> output;      // listening output's name
  bool cable_ready = false;               // both cable endpoints exist under the program's names
  bool virtual_mic_in_use = false;        // another process records from the virtual microphone
  std::optional<std::string> virtual_mic_reader;  // the program recording from it, when the server names one
  bool feed_in_use = false;               // another process plays into the cable's feed
  std::optional<bool> output_is_headphones;  // none: unknown
  bool no_sound_server = false;           // no sound server answers, so nothing above is known

  // The report while no sound server answers.
  static DeviceReport without_sound_server() {
    DeviceReport report;
    report.no_sound_server = true;
    return report;
  }

  bool operator==(const DeviceReport&) const = default;
};

// The answer of a permission query (JSON "granted", "denied", "notDetermined",
// "unknown").
enum class PermissionState : std::uint8_t { Granted, Denied, NotDetermined, Unknown };

// The running workers of one opened stream. Destroying the handle stops it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Diagnostic text for logs.
  [[nodiscard]] virtual std::string describe() const = 0;
  // Asks every worker to end and joins each. Later calls find no workers and
  // return at once.
  virtual std::expected<void, AudioError> stop() = 0;
  // Not asked to stop and no worker has ended; never blocks.
  [[nodiscard]] virtual bool is_running() const = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  [[nodiscard]] virtual std::string describe() const = 0;
  [[nodiscard]] virtual std::expected<std::vector<MeetingApp>, AudioError> meeting_apps() const = 0;
  // The operating system denies this program the microphone.
  [[nodiscard]] virtual bool microphone_blocked() const = 0;
  [[nodiscard]] virtual std::expected<PermissionState, AudioError> permission_status(
      PermissionKind kind) const = 0;
  [[nodiscard]] virtual DeviceReport device_report() const = 0;
  [[nodiscard]] virtual AccessibilityPrefs accessibility_prefs() const = 0;
  [[nodiscard]] virtual std::expected<std::vector<OutputDevice>, AudioError> output_devices() const = 0;
  // None follows the system default. Takes effect at the outputs' next
  // device check.
  virtual void set_output_device(std::optional<std::string> id) const = 0;

  // The open operations block until every worker of the new stream has its
  // device open (or one failed, or stayed silent for 10 s). On failure no
  // worker of the call is left running and the moved-in FanOut or Mixer is
  // released.
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, AudioError> open_meeting_capture(
      MeetingTarget target, FanOut sink) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, AudioError> open_voice_io(
      FanOut microphone_sink, Mixer playback_source) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, AudioError> open_virtual_cable_feed(
      Mixer source) const = 0;
};

// "BundleId(us.zoom.xos)" or "Pid(4242)".
std::string describe_meeting_target(const MeetingTarget& target);

// JSON forms (compact, keys in field order, absent optional values as null).
void write_meeting_app(std::string& out, const MeetingApp& app);
void write_output_device(std::string& out, const OutputDevice& device);
void write_accessibility_prefs(std::string& out, const AccessibilityPrefs& prefs);
// The JSON text of a permission state: "granted", "denied", "notDetermined", "unknown".
std::string_view permission_state_text(PermissionState state);

}  // namespace velm::audio
