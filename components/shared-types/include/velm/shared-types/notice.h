// The engine's notices and the alerts that the front-end shows for them.
//
// Usage:
//   velm::Notice n = velm::notice::ProviderFailed{velm::ProviderKind::qwen,
//                                                 velm::StreamSide::me, "provider.network"};
//   velm::alert_key(n);          // "providerFailed:me"
//   velm::ActiveAlerts alerts;   // keep it under the engine's alert lock
//   const velm::Alert& raised = alerts.raise(n, velm::AlertSeverity::error, now_ms);
//   std::string text; velm::write_alert(text, raised);   // the "app:alert" payload
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"
#include "velm/shared-types/permission_kind.h"
#include "velm/shared-types/provider_kind.h"
#include "velm/shared-types/stream_side.h"

namespace velm::json {
class ObjectWriter;
}

namespace velm {

namespace notice {
// "appName" is empty when the engine knows no app.
struct ScreenShareStarted {
  friend bool operator==(const ScreenShareStarted&, const ScreenShareStarted&) = default;
};
struct VirtualMicNotFed {
  std::string app_name;
  friend bool operator==(const VirtualMicNotFed&, const VirtualMicNotFed&) = default;
};
struct VirtualMicNotSelected {
  std::string app_name;
  friend bool operator==(const VirtualMicNotSelected&, const VirtualMicNotSelected&) = default;
};
struct VirtualMicFeedSelected {
  std::string app_name;
  friend bool operator==(const VirtualMicFeedSelected&, const VirtualMicFeedSelected&) = default;
};
struct DriverNotInstalled {
  friend bool operator==(const DriverNotInstalled&, const DriverNotInstalled&) = default;
};
struct PermissionMissing {
  PermissionKind permission = PermissionKind::microphone;
  friend bool operator==(const PermissionMissing&, const PermissionMissing&) = default;
};
struct SpeakingTooFast {
  StreamSide stream = StreamSide::them;
  std::uint64_t lag_ms = 0;
  friend bool operator==(const SpeakingTooFast&, const SpeakingTooFast&) = default;
};
struct EchoDetected {
  friend bool operator==(const EchoDetected&, const EchoDetected&) = default;
};
struct ProviderFailed {
  ProviderKind provider = ProviderKind::openai;
  StreamSide stream = StreamSide::them;
  std::string code;  // the provider error's code, such as "provider.unsupported"
  friend bool operator==(const ProviderFailed&, const ProviderFailed&) = default;
};
struct ProviderNotConfigured {
  friend bool operator==(const ProviderNotConfigured&, const ProviderNotConfigured&) = default;
};
struct AudioDeviceFailed {
  std::string code;  // the audio error's code, such as "audio.device_unavailable"
  friend bool operator==(const AudioDeviceFailed&, const AudioDeviceFailed&) = default;
};
struct MeetingCaptureFailed {
  std::string app_name;
  friend bool operator==(const MeetingCaptureFailed&, const MeetingCaptureFailed&) = default;
};
// The session runs but its meeting record could not be created: nothing of
// it will be kept.
struct MeetingRecordFailed {
  std::string code;  // the store error's code, such as "store.io"
  friend bool operator==(const MeetingRecordFailed&, const MeetingRecordFailed&) = default;
};
// Lines the store did not take are held (in memory, and in the journal
// beside the database) and written once it takes writes again.
struct MeetingHeld {
  friend bool operator==(const MeetingHeld&, const MeetingHeld&) = default;
};
// Meetings an earlier run could not save were saved at this start.
struct HeldMeetingsSaved {
  std::uint32_t meetings = 0;
  friend bool operator==(const HeldMeetingsSaved&, const HeldMeetingsSaved&) = default;
};
// The journal of an earlier run's held meetings did not read: those
// meetings keep only the lines the store had taken.
struct HeldMeetingsLost {
  friend bool operator==(const HeldMeetingsLost&, const HeldMeetingsLost&) = default;
};
}  // namespace notice

// One alternative per kind, in the order of `kNoticeKindNames`.
using Notice = std::variant<notice::ScreenShareStarted, notice::VirtualMicNotFed,
                            notice::VirtualMicNotSelected, notice::VirtualMicFeedSelected,
                            notice::DriverNotInstalled, notice::PermissionMissing,
                            notice::SpeakingTooFast, notice::EchoDetected, notice::ProviderFailed,
                            notice::ProviderNotConfigured, notice::AudioDeviceFailed,
                            notice::MeetingCaptureFailed, notice::MeetingRecordFailed, notice::MeetingHeld,
                            notice::HeldMeetingsSaved, notice::HeldMeetingsLost>;

inline constexpr std::array<std::string_view, 16> kNoticeKindNames = {
    "screenShareStarted", "virtualMicNotFed",  "virtualMicNotSelected", "virtualMicFeedSelected",
    "driverNotInstalled", "permissionMissing", "speakingTooFast",       "echoDetected",
    "providerFailed",     "providerNotConfigured", "audioDeviceFailed", "meetingCaptureFailed",
    "meetingRecordFailed", "meetingHeld",          "heldMeetingsSaved", "heldMeetingsLost"};

constexpr std::string_view notice_kind_name(const Notice& notice) { return kNoticeKindNames[notice.index()]; }

enum class AlertSeverity : std::uint8_t { info, warning, error };

inline constexpr std::array<std::string_view, 3> kAlertSeverityTexts = {"info", "warning", "error"};

enum class AlertAction : std::uint8_t {
  dismiss,
  hide_overlay_while_sharing,
  move_overlay_to_other_display,
  keep_overlay_visible,
  restart_translation,
  use_real_microphone,
  open_system_settings,
  show_setup_guide,
  resume_listen,
  keep_continuous_speak,
  use_standard_voice,
  open_provider_settings,
};

inline constexpr std::array<std::string_view, 12> kAlertActionTexts = {
    "dismiss",           "hideOverlayWhileSharing", "moveOverlayToOtherDisplay", "keepOverlayVisible",
    "restartTranslation", "useRealMicrophone",      "openSystemSettings",        "showSetupGuide",
    "resumeListen",      "keepContinuousSpeak",     "useStandardVoice",          "openProviderSettings"};

struct AlertActionItem {
  AlertAction id = AlertAction::dismiss;
  bool primary = false;
  friend bool operator==(const AlertActionItem&, const AlertActionItem&) = default;
};

struct Alert {
  std::string id;                         // "alert-" and a number
  Notice kind;                            // the notice raised
  AlertSeverity severity = AlertSeverity::info;
  std::vector<AlertActionItem> actions;   // the first is primary
  std::uint64_t raised_at_unix_ms = 0;    // the latest raise
  friend bool operator==(const Alert&, const Alert&) = default;
};

// The key under which a notice's alert is kept: the kind's name, or for
// permissionMissing, speakingTooFast and providerFailed the name, ':' and
// the display text of the permission or side ("permissionMissing:Microphone").
std::string alert_key(const Notice& notice);
// The actions offered for a notice, the first primary.
std::vector<AlertActionItem> alert_actions(const Notice& notice);
// The severity the notice itself decides; none for permissionMissing (its
// raiser decides), screenShareStarted and echoDetected (never raised).
std::optional<AlertSeverity> notice_severity(const Notice& notice);

// Appends the field `key` with the notice: "kind" first, then its payload.
void write_notice_field(json::ObjectWriter& object, std::string_view key, const Notice& notice);
// Appends the alert object {"id","kind","severity","actions","raisedAtUnixMs"}.
void write_alert(std::string& out, const Alert& alert);

json::ReadResult<AlertAction> deserialize_alert_action(const boost::json::value& v);

// The active alerts of an engine: one per key, ids from a counter that is
// never reset. Not locked: its owner keeps it under the alert lock.
class ActiveAlerts {
 public:
  // Raises `notice`: an alert active under the same key keeps its id and is
  // replaced; otherwise the next id is made. Returns the stored alert.
  const Alert& raise(Notice notice, AlertSeverity severity, std::uint64_t now_unix_ms);
  // Removes the alert with `id`; false when none has it.
  bool clear(std::string_view id);
  // Copies of the active alerts in ascending order of their keys.
  [[nodiscard]] std::vector<Alert> list() const;

 private:
  std::map<std::string, Alert, std::less<>> by_key_;
  std::uint64_t counter_ = 0;  // ids made so far
};

}  // namespace velm
