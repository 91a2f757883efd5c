/*
 * Checks the JSON of the session's stream states, metrics and transcript segment values, and then
 * the notices and the alerts raised from them. A notice determines its key through `alert_key`,
 * its buttons through `alert_actions` and, for some kinds, a severity through `notice_severity`.
 * `ActiveAlerts::raise` combines a notice with a severity and a time, and keeps one alert for each
 * key. `list` returns the current alerts and `clear` removes one by its id, so the last tests
 * depend on the order in which alerts are raised and cleared.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_json.h"
#include "velm/shared-types/notice.h"
#include "velm/shared-types/session_view.h"

namespace velm {
namespace {

using testing::error_of;
using testing::object_text;
using testing::value_of;

TEST(SessionViewTest, StreamStatesAndMetricsWriteAbsentValuesAsNull) {
  // A stream that is still connecting has neither provider nor error. Both keys are still written,
  // with null, so the object has the same shape in each state.
  StreamState fresh{StreamSide::them, StreamStatus::connecting, std::nullopt, std::nullopt};
  StreamState failed{StreamSide::me, StreamStatus::failed, ProviderKind::gemini,
                     CodedError{"provider.auth_failed", "authentication failed: \"bad key\""}};
  EXPECT_EQ(object_text([&](auto& o) {
              // The outer key comes from the caller and `kind` from the state's own side; nothing
              // here derives one from the other.
              write_stream_state_field(o, "them", fresh);
              write_stream_state_field(o, "me", failed);
              write_last_error_field(o, std::nullopt);
            }),
            R"({"them":{"kind":"them","status":"connecting","provider":null,"lastError":null},)"
            R"("me":{"kind":"me","status":"failed","provider":"gemini",)"
            R"("lastError":{"code":"provider.auth_failed","message":"authentication failed: \"bad key\""}},)"
            R"("lastError":null})");

  // Leaves the three times unset and fills in the counters. Unset times are written as null,
  // whereas a counter of zero, as in `busy`, is written as 0.
  StreamMetrics quiet;
  quiet.reconnects = 2;
  quiet.dropped_frames = 17;
  // Filled by position: first text, first audio, lag, reconnects, dropped frames. Reordering the
  // members would change what these numbers mean.
  StreamMetrics busy{850, 1200, 300, 0, 0};
  EXPECT_EQ(object_text([&](auto& o) {
              write_stream_metrics_field(o, "them", quiet);
              write_stream_metrics_field(o, "me", busy);
            }),
            R"({"them":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":2,"droppedFrames":17},)"
            R"("me":{"firstTextMs":850,"firstAudioMs":1200,"lagMs":300,"reconnects":0,"droppedFrames":0}})");
}

TEST(SessionViewTest, SegmentValuesWriteAndReadBack) {
  // 4294967295 is the largest unsigned 32-bit value and must survive writing and reading; one more
  // is refused below.
  const std::vector<GlossaryHit> hits = {{"t-1", 0, 4}, {"t-2", 10, 4294967295u}};
  std::string text = object_text([&](auto& o) {
    write_stability_field(o, Stability::final);
    write_glossary_hits_field(o, hits);
    write_optional_u32_field(o, "recapIndex", std::nullopt);
    write_optional_u32_field(o, "pid", 4242u);
  });
  EXPECT_EQ(text, R"({"stability":"final","glossaryHits":[{"termId":"t-1","start":0,"end":4},)"
                  R"({"termId":"t-2","start":10,"end":4294967295}],"recapIndex":null,"pid":4242})");
  // An empty list is written as `[]`, not as null.
  EXPECT_EQ(object_text([](auto& o) { write_glossary_hits_field(o, {}); }), R"({"glossaryHits":[]})");

  // Reads back the text written above, so the writers and readers are checked against each other.
  auto v = value_of(text);
  EXPECT_EQ(deserialize_stability(v.at("stability")), Stability::final);
  EXPECT_EQ(deserialize_glossary_hit(v.at("glossaryHits").at(1)), hits[1]);
  // The array form takes the fields in the order `termId`, `start`, `end`.
  EXPECT_EQ(deserialize_glossary_hit(value_of(R"(["t-3",1,2])")), (GlossaryHit{"t-3", 1, 2}));
  EXPECT_EQ(error_of(deserialize_stability(value_of(R"("Final")"))),
            "unknown variant `Final`, expected one of `partial`, `final`");
  EXPECT_EQ(error_of(deserialize_glossary_hit(value_of(R"({"termId":"t","start":4294967296,"end":1})"))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of(deserialize_glossary_hit(value_of(R"({"start":1,"end":1})"))), "missing field `termId`");
}

// Gives the whole alert as text, so that one comparison also fixes the order of its fields.
std::string alert_text(const Alert& alert) {
  std::string out;
  write_alert(out, alert);
  return out;
}

TEST(NoticeTest, NoticesWriteKindFirstThenTheirPayload) {
  struct Case {
    Notice notice;
    std::string_view json;
    std::string_view key;
  };
  // The key is the kind, and some kinds add a suffix: the permission's name or the stream side.
  // Provider and error code stay out of it, so failures of two providers on the same stream share
  // `providerFailed:them`. An empty `appName` is still written.
  const Case cases[] = {
      {notice::DriverNotInstalled{}, R"({"kind":"driverNotInstalled"})", "driverNotInstalled"},
      {notice::VirtualMicNotSelected{""}, R"({"kind":"virtualMicNotSelected","appName":""})",
       "virtualMicNotSelected"},
      {notice::PermissionMissing{PermissionKind::microphone}, R"({"kind":"permissionMissing","permission":"microphone"})",
       "permissionMissing:Microphone"},
      {notice::PermissionMissing{PermissionKind::system_audio},
       R"({"kind":"permissionMissing","permission":"systemAudio"})", "permissionMissing:SystemAudio"},
      {notice::SpeakingTooFast{StreamSide::me, 2500}, R"({"kind":"speakingTooFast","stream":"me","lagMs":2500})",
       "speakingTooFast:me"},
      {notice::ProviderFailed{ProviderKind::seed, StreamSide::them, "provider.network"},
       R"({"kind":"providerFailed","provider":"seed","stream":"them","code":"provider.network"})",
       "providerFailed:them"},
      {notice::AudioDeviceFailed{"audio.device_unavailable"},
       R"({"kind":"audioDeviceFailed","code":"audio.device_unavailable"})", "audioDeviceFailed"},
      {notice::MeetingCaptureFailed{"Zoom"}, R"({"kind":"meetingCaptureFailed","appName":"Zoom"})",
       "meetingCaptureFailed"},
      {notice::MeetingRecordFailed{"store.io"}, R"({"kind":"meetingRecordFailed","code":"store.io"})",
       "meetingRecordFailed"},
      {notice::MeetingHeld{}, R"({"kind":"meetingHeld"})", "meetingHeld"},
      {notice::HeldMeetingsSaved{2}, R"({"kind":"heldMeetingsSaved","meetings":2})", "heldMeetingsSaved"},
      {notice::HeldMeetingsLost{}, R"({"kind":"heldMeetingsLost"})", "heldMeetingsLost"},
  };
  for (const auto& c : cases) {
    // The notice is an object with its own `kind`, placed under the key `kind`, so the name
    // appears twice: `{"kind":{"kind":"meetingHeld"}}`.
    EXPECT_EQ(object_text([&](auto& o) { write_notice_field(o, "kind", c.notice); }),
              "{\"kind\":" + std::string(c.json) + "}");
    EXPECT_EQ(alert_key(c.notice), c.key);
  }
}

TEST(NoticeTest, ActionsAndSeveritiesPerKind) {
  using A = AlertAction;
  using S = AlertSeverity;
  struct Case {
    Notice notice;
    std::vector<A> actions;  // the first is primary
    // Empty where the kind alone fixes no severity. `raise` takes the severity as an argument, and
    // the next test raises `PermissionMissing` once as an error and once as a warning.
    std::optional<S> severity;
  };
  // Lag matters more on the user's own side: `me` gives a warning and `them` only information. The
  // code `provider.unsupported` replaces the restart button with dismiss and lowers the error to a
  // warning. The match is exact, so the same code with a trailing space is treated as an ordinary
  // failure.
  const Case cases[] = {
      {notice::ScreenShareStarted{}, {A::hide_overlay_while_sharing, A::move_overlay_to_other_display, A::keep_overlay_visible}, std::nullopt},
      {notice::VirtualMicNotFed{}, {A::restart_translation, A::use_real_microphone}, S::error},
      {notice::VirtualMicNotSelected{}, {A::show_setup_guide, A::dismiss}, S::warning},
      {notice::VirtualMicFeedSelected{}, {A::dismiss}, S::warning},
      {notice::DriverNotInstalled{}, {A::show_setup_guide, A::dismiss}, S::warning},
      {notice::PermissionMissing{}, {A::open_system_settings, A::show_setup_guide}, std::nullopt},
      {notice::SpeakingTooFast{StreamSide::them, 1}, {A::dismiss}, S::info},
      {notice::SpeakingTooFast{StreamSide::me, 1}, {A::dismiss}, S::warning},
      {notice::EchoDetected{}, {A::dismiss, A::keep_continuous_speak}, std::nullopt},
      {notice::ProviderFailed{ProviderKind::qwen, StreamSide::me, "provider.unsupported"},
       {A::dismiss, A::open_provider_settings}, S::warning},
      {notice::ProviderFailed{ProviderKind::qwen, StreamSide::me, "provider.unsupported "},
       {A::restart_translation, A::open_provider_settings}, S::error},
      {notice::ProviderNotConfigured{}, {A::open_provider_settings, A::dismiss}, S::error},
      {notice::AudioDeviceFailed{"audio.x"}, {A::restart_translation, A::dismiss}, S::error},
      {notice::MeetingCaptureFailed{}, {A::restart_translation, A::dismiss}, S::error},
  };
  for (const auto& c : cases) {
    std::vector<AlertActionItem> expected;
    // Marks the action at index 0 as primary and the others as not.
    for (std::size_t i = 0; i < c.actions.size(); ++i) expected.push_back({c.actions[i], i == 0});
    EXPECT_EQ(alert_actions(c.notice), expected) << alert_key(c.notice);
    EXPECT_EQ(notice_severity(c.notice), c.severity) << alert_key(c.notice);
  }
}

TEST(NoticeTest, RaisingKeepsOneAlertPerKeyAndNeverReusesIds) {
  ActiveAlerts alerts;
  // The next two notices differ only in the stream side. That is enough for separate keys,
  // `providerFailed:me` and `providerFailed:them`, and so for two alerts.
  const Alert me = alerts.raise(notice::ProviderFailed{ProviderKind::openai, StreamSide::me, "provider.network"},
                                AlertSeverity::error, 100);
  const Alert them = alerts.raise(notice::ProviderFailed{ProviderKind::openai, StreamSide::them, "provider.network"},
                                  AlertSeverity::error, 110);
  EXPECT_EQ(me.id, "alert-1");
  EXPECT_EQ(them.id, "alert-2");

  // Has the key `providerFailed:me` again, although provider, code and severity differ. The alert
  // keeps its id and takes over the new notice, severity and time.
  const Alert renewed = alerts.raise(
      notice::ProviderFailed{ProviderKind::gemini, StreamSide::me, "provider.unsupported"}, AlertSeverity::warning, 120);
  EXPECT_EQ(renewed.id, "alert-1");
  EXPECT_EQ(renewed.raised_at_unix_ms, 120u);
  // The buttons follow the renewed code: `provider.unsupported` offers dismiss first, where the
  // first raise had a restart.
  EXPECT_EQ(alert_text(renewed),
            R"({"id":"alert-1","kind":{"kind":"providerFailed","provider":"gemini","stream":"me",)"
            R"("code":"provider.unsupported"},"severity":"warning","actions":[{"id":"dismiss","primary":true},)"
            R"({"id":"openProviderSettings","primary":false}],"raisedAtUnixMs":120})");

  const Alert mic = alerts.raise(notice::PermissionMissing{PermissionKind::microphone}, AlertSeverity::error, 130);
  alerts.raise(notice::PermissionMissing{PermissionKind::system_audio}, AlertSeverity::warning, 140);
  // The renewal used up no number, so the third distinct key gets `alert-3`.
  EXPECT_EQ(mic.id, "alert-3");

  // Listed in ascending key order.
  std::vector<std::string> listed;
  // The provider failures were raised first but are listed last, because `permissionMissing` sorts
  // before `providerFailed`.
  for (const auto& alert : alerts.list()) listed.push_back(alert_key(alert.kind));
  EXPECT_EQ(listed, (std::vector<std::string>{"permissionMissing:Microphone", "permissionMissing:SystemAudio",
                                              "providerFailed:me", "providerFailed:them"}));

  // `alert-4` is the system audio alert, whose raise result was not kept above. The first call
  // removes it and returns true; the second finds nothing and returns false.
  EXPECT_TRUE(alerts.clear("alert-4"));
  EXPECT_FALSE(alerts.clear("alert-4"));
  // The same key gets a new number once its alert has been cleared. A late request to clear
  // `alert-4` therefore cannot remove the new alert.
  EXPECT_EQ(alerts.raise(notice::PermissionMissing{PermissionKind::system_audio}, AlertSeverity::warning, 150).id,
            "alert-5");
  // Two provider failures and two missing permissions remain; the renewed and the raised-again
  // alert count once each.
  EXPECT_EQ(alerts.list().size(), 4u);
}

TEST(NoticeTest, AlertActionsReadFromTheirIds) {
  EXPECT_EQ(deserialize_alert_action(value_of(R"("keepContinuousSpeak")")), AlertAction::keep_continuous_speak);
  // Compares just the start of the message, which fixes the first two names of the list without
  // repeating the rest.
  EXPECT_TRUE(error_of(deserialize_alert_action(value_of(R"("Dismiss")")))
                  .starts_with("unknown variant `Dismiss`, expected one of `dismiss`, `hideOverlayWhileSharing`"));
}

}  // namespace
}  // namespace velm
