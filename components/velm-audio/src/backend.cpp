/*
 * Turns the backend's plain data types into text. The write functions each append one complete
 * JSON object to the caller's string through an ObjectWriter, so several can follow one another in
 * the same buffer with the caller adding the separators. The other two functions return text for a
 * meeting target and a permission state.
 */
#include "velm/velm-audio/backend.h"

#include <array>

#include <fmt/format.h>

#include "velm/shared-types/json_write.h"

namespace velm::audio {

std::string describe_meeting_target(const MeetingTarget& target) {
  if (const auto* bundle = std::get_if<MeetingTarget::BundleId>(&target.target)) {
    return fmt::format("BundleId({})", bundle->value);
  }
  // With two alternatives, whatever is not a BundleId must be a Pid; a third one would make
  // std::get throw here.
  return fmt::format("Pid({})", std::get<MeetingTarget::Pid>(target.target).value);
}

void write_meeting_app(std::string& out, const MeetingApp& app) {
  json::ObjectWriter obj(out);
  obj.string("bundleId", app.bundle_id);
  obj.string("name", app.name);
  obj.optional_u64("pid", app.pid);
  obj.boolean("inCall", app.in_call);
  obj.optional_i64("callStartedAtUnixMs", app.call_started_at_unix_ms);
  obj.boolean("isBrowser", app.is_browser);
  obj.boolean("producingAudio", app.producing_audio);
  obj.close();
}

void write_output_device(std::string& out, const OutputDevice& device) {
  json::ObjectWriter obj(out);
  obj.string("uid", device.uid);
  obj.string("name", device.name);
  obj.optional_bool("isHeadphones", device.is_headphones);
  obj.boolean("isSystemDefault", device.is_system_default);
  obj.close();
}

void write_accessibility_prefs(std::string& out, const AccessibilityPrefs& prefs) {
  json::ObjectWriter obj(out);
  obj.boolean("reduceTransparency", prefs.reduce_transparency);
  obj.boolean("increaseContrast", prefs.increase_contrast);
  obj.boolean("reduceMotion", prefs.reduce_motion);
  obj.close();
}

std::string_view permission_state_text(PermissionState state) {
  // Indexed by the enumerator's value without a bounds check, so the texts must stay in the order
  // of PermissionState.
  static constexpr std::array<std::string_view, 4> kTexts = {"granted", "denied", "notDetermined", "unknown"};
  return kTexts[static_cast<std::size_t>(state)];
}

}  // namespace velm::audio
