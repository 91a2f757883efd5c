/*
 * Turns notices into alerts and keeps the alerts that are active. The type held by a notice, with
 * a field or two for some types, decides its key, its severity and the actions offered.
 * ActiveAlerts::raise uses the key to replace an earlier alert of the same key, and the write
 * functions turn alerts into JSON. The caller passes the severity to raise; notice_severity can
 * supply it, but returns nothing for some notices.
 */
#include "velm/shared-types/notice.h"

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

namespace velm {
namespace {

// Merges several lambdas into one callable for std::visit. A lambda that names the held type wins
// over a const auto& one, because a non-template is preferred to a template when both match
// equally well.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

using A = AlertAction;

// Puts the primary action first and the others after it in the given order, so a list has exactly
// one primary entry. An empty rest gives a list of one.
std::vector<AlertActionItem> primary_then(AlertAction primary, std::initializer_list<AlertAction> rest) {
  std::vector<AlertActionItem> actions;
  actions.reserve(1 + rest.size());
  actions.push_back({primary, true});
  for (AlertAction action : rest) actions.push_back({action, false});
  return actions;
}

// Compares the exact code text. alert_actions and notice_severity both depend on it: this code
// gives dismiss and a warning, any other code gives restart_translation and an error.
bool is_unsupported(const notice::ProviderFailed& n) { return n.code == "provider.unsupported"; }

}  // namespace

// Notices with the same key share one active alert. The key is the kind name, with a suffix for
// three types: the permission for PermissionMissing, the stream side for SpeakingTooFast and
// ProviderFailed. The provider and the code of a ProviderFailed are left out, so a second failure
// on the same stream replaces the first even when it comes from another provider.
std::string alert_key(const Notice& notice) {
  std::string key(notice_kind_name(notice));
  std::visit(Overload{
                 [&](const notice::PermissionMissing& n) {
                   key += ':';
                   key += fmt_permission_kind(n.permission);
                 },
                 [&](const notice::SpeakingTooFast& n) {
                   key += ':';
                   key += fmt_stream_side(n.stream);
                 },
                 [&](const notice::ProviderFailed& n) {
                   key += ':';
                   key += fmt_stream_side(n.stream);
                 },
                 [](const auto&) {},
             },
             notice);
  return key;
}

// There is no catch-all lambda here, unlike in alert_key, so a type added to the variant does not
// compile until its actions are chosen.
std::vector<AlertActionItem> alert_actions(const Notice& notice) {
  return std::visit(
      Overload{
          [](const notice::ScreenShareStarted&) {
            return primary_then(A::hide_overlay_while_sharing,
                                {A::move_overlay_to_other_display, A::keep_overlay_visible});
          },
          [](const notice::VirtualMicNotFed&) {
            return primary_then(A::restart_translation, {A::use_real_microphone});
          },
          [](const notice::VirtualMicNotSelected&) { return primary_then(A::show_setup_guide, {A::dismiss}); },
          [](const notice::VirtualMicFeedSelected&) { return primary_then(A::dismiss, {}); },
          [](const notice::DriverNotInstalled&) { return primary_then(A::show_setup_guide, {A::dismiss}); },
          [](const notice::PermissionMissing&) {
            return primary_then(A::open_system_settings, {A::show_setup_guide});
          },
          [](const notice::SpeakingTooFast&) { return primary_then(A::dismiss, {}); },
          [](const notice::EchoDetected&) { return primary_then(A::dismiss, {A::keep_continuous_speak}); },
          [](const notice::ProviderFailed& n) {
            return primary_then(is_unsupported(n) ? A::dismiss : A::restart_translation,
                                {A::open_provider_settings});
          },
          [](const notice::ProviderNotConfigured&) {
            return primary_then(A::open_provider_settings, {A::dismiss});
          },
          [](const notice::AudioDeviceFailed&) { return primary_then(A::restart_translation, {A::dismiss}); },
          [](const notice::MeetingCaptureFailed&) {
            return primary_then(A::restart_translation, {A::dismiss});
          },
          [](const notice::MeetingRecordFailed&) { return primary_then(A::dismiss, {}); },
          [](const notice::MeetingHeld&) { return primary_then(A::dismiss, {}); },
          [](const notice::HeldMeetingsSaved&) { return primary_then(A::dismiss, {}); },
          [](const notice::HeldMeetingsLost&) { return primary_then(A::dismiss, {}); },
      },
      notice);
}

// An empty result means that the notice alone settles no severity. Each lambda spells out its
// return type because std::visit needs one common type, and nullopt and S::error would be deduced
// as different ones.
std::optional<AlertSeverity> notice_severity(const Notice& notice) {
  using S = AlertSeverity;
  return std::visit(
      Overload{
          [](const notice::ScreenShareStarted&) -> std::optional<S> { return std::nullopt; },
          [](const notice::EchoDetected&) -> std::optional<S> { return std::nullopt; },
          [](const notice::PermissionMissing&) -> std::optional<S> { return std::nullopt; },
          [](const notice::VirtualMicNotFed&) -> std::optional<S> { return S::error; },
          [](const notice::VirtualMicNotSelected&) -> std::optional<S> { return S::warning; },
          [](const notice::VirtualMicFeedSelected&) -> std::optional<S> { return S::warning; },
          [](const notice::DriverNotInstalled&) -> std::optional<S> { return S::warning; },
          [](const notice::SpeakingTooFast& n) -> std::optional<S> {
            return n.stream == StreamSide::them ? S::info : S::warning;
          },
          [](const notice::ProviderFailed& n) -> std::optional<S> {
            return is_unsupported(n) ? S::warning : S::error;
          },
          [](const notice::ProviderNotConfigured&) -> std::optional<S> { return S::error; },
          [](const notice::AudioDeviceFailed&) -> std::optional<S> { return S::error; },
          [](const notice::MeetingCaptureFailed&) -> std::optional<S> { return S::error; },
          [](const notice::MeetingRecordFailed&) -> std::optional<S> { return S::warning; },
          [](const notice::MeetingHeld&) -> std::optional<S> { return S::warning; },
          [](const notice::HeldMeetingsSaved&) -> std::optional<S> { return S::info; },
          [](const notice::HeldMeetingsLost&) -> std::optional<S> { return S::warning; },
      },
      notice);
}

// Writes the kind and then the fields of the held type. Types without a lambda of their own end in
// the catch-all and write the kind only, so a new type with data compiles without its fields being
// written until a lambda is added.
void write_notice_field(json::ObjectWriter& object, std::string_view key, const Notice& notice) {
  json::ObjectWriter inner = object.object(key);
  inner.string("kind", notice_kind_name(notice));
  std::visit(Overload{
                 [&](const notice::VirtualMicNotFed& n) { inner.string("appName", n.app_name); },
                 [&](const notice::VirtualMicNotSelected& n) { inner.string("appName", n.app_name); },
                 [&](const notice::VirtualMicFeedSelected& n) { inner.string("appName", n.app_name); },
                 [&](const notice::MeetingCaptureFailed& n) { inner.string("appName", n.app_name); },
                 [&](const notice::PermissionMissing& n) {
                   inner.string("permission", permission_kind_text(n.permission));
                 },
                 [&](const notice::SpeakingTooFast& n) {
                   write_stream_side_field(inner, "stream", n.stream);
                   inner.u64("lagMs", n.lag_ms);
                 },
                 [&](const notice::ProviderFailed& n) {
                   write_provider_kind_field(inner, "provider", n.provider);
                   write_stream_side_field(inner, "stream", n.stream);
                   inner.string("code", n.code);
                 },
                 [&](const notice::AudioDeviceFailed& n) { inner.string("code", n.code); },
                 [&](const notice::MeetingRecordFailed& n) { inner.string("code", n.code); },
                 [&](const notice::HeldMeetingsSaved& n) { inner.u64("meetings", n.meetings); },
                 [](const auto&) {},
             },
             notice);
  inner.close();
}

void write_alert(std::string& out, const Alert& alert) {
  json::ObjectWriter object(out);
  object.string("id", alert.id);
  // The notice becomes a nested object under "kind", and that object has its own "kind" string
  // with the kind name.
  write_notice_field(object, "kind", alert.kind);
  // The enum value is the index into the table, so the texts must stand in the order of the
  // enumerators. The same holds for kAlertActionTexts below.
  object.string("severity", kAlertSeverityTexts[static_cast<std::size_t>(alert.severity)]);
  json::ArrayWriter actions(object.key("actions"));
  for (const auto& action : alert.actions) {
    json::ObjectWriter item = actions.object();
    item.string("id", kAlertActionTexts[static_cast<std::size_t>(action.id)]);
    item.boolean("primary", action.primary);
    item.close();
  }
  // The array must be closed before the next member is written, since both writers append to the
  // same text.
  actions.close();
  object.u64("raisedAtUnixMs", alert.raised_at_unix_ms);
  object.close();
}

json::ReadResult<AlertAction> deserialize_alert_action(const boost::json::value& v) {
  return json::read_enum<AlertAction>(v, kAlertActionTexts);
}

// A notice whose key is already active keeps the old id but takes the new notice, severity,
// actions and time, so a client that holds the id can still clear the alert. Starting with
// counter_ at 0, SpeakingTooFast for one stream gives alert-1, for the other stream alert-2, and
// again for the first updates alert-1. The returned reference points into by_key_ and must not be
// used after the entry is cleared.
const Alert& ActiveAlerts::raise(Notice notice, AlertSeverity severity, std::uint64_t now_unix_ms) {
  std::string key = alert_key(notice);
  auto it = by_key_.find(key);
  std::string id;
  if (it != by_key_.end()) {
    // The old id can be moved out because the whole entry is overwritten below.
    id = std::move(it->second.id);
  } else {
    id = "alert-" + std::to_string(++counter_);
  }
  // Must run before the notice is moved into the alert.
  auto actions = alert_actions(notice);
  Alert alert{std::move(id), std::move(notice), severity, std::move(actions), now_unix_ms};
  if (it != by_key_.end()) {
    it->second = std::move(alert);
    return it->second;
  }
  return by_key_.emplace(std::move(key), std::move(alert)).first->second;
}

// The map is keyed by alert key and not by id, so this searches the entries one by one. It returns
// straight after the erase because the erased iterator must not be advanced. False means that no
// active alert has this id, for example because it was cleared before.
bool ActiveAlerts::clear(std::string_view id) {
  for (auto it = by_key_.begin(); it != by_key_.end(); ++it) {
    if (it->second.id == id) {
      by_key_.erase(it);
      return true;
    }
  }
  return false;
}

// Returns copies, so the result stays valid when alerts are raised or cleared later. Their order
// is that of by_key_, which is not the order of raising.
std::vector<Alert> ActiveAlerts::list() const {
  std::vector<Alert> alerts;
  alerts.reserve(by_key_.size());
  for (const auto& [key, alert] : by_key_) alerts.push_back(alert);
  return alerts;
}

}  // namespace velm
