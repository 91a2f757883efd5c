// Session, device, alert, settings, shortcut and tray commands through the
// headless harness, and a whole session run from command texts alone.
#include <gmock/gmock.h>

#include "harness.h"
#include "velm/shared-types/settings.h"

namespace velm::commands::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends command texts through the dispatcher and compares the JSON answers, then checks the
// engine's snapshot, the events sent and what the fake app recorded. Failures are scripted, either
// by flags on the backend or by SQL that makes the store refuse writes. Tests clear the recorded
// events just before a step, so that the counts after it belong to that step. Time is virtual, so
// a session produces lines only when a test moves the clock. Several tests restart a running
// session, which stops it and starts a new one, and check what carries over.
std::string settings_json(const Settings& s) { return serialize_settings(s); }

// Leaves the process id and the other fields at their defaults; a test that needs one sets it on
// the result.
audio::MeetingApp app(std::string bundle_id, std::string name, bool in_call) {
  audio::MeetingApp a;
  a.bundle_id = std::move(bundle_id);
  a.name = std::move(name);
  a.in_call = in_call;
  return a;
}

TEST_F(Harness, SnapshotOfAnIdleEngine) {
  // Compared as a whole, so the order of the keys and the nulls written for absent values are part
  // of what is checked.
  EXPECT_EQ(ok("get_session_snapshot"),
            R"({"state":{"status":"idle","meeting":null,"languages":{"mine":"zh","theirs":"en"},)"
            R"("channels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false},)"
            R"("them":{"kind":"them","status":"off","provider":null,"lastError":null},)"
            R"("me":{"kind":"me","status":"off","provider":null,"lastError":null},)"
            R"("overlayVisible":false,"saveTranscript":true,"startedAtUnixMs":null,"lastError":null},)"
            R"("recentSegments":[],)"
            R"("metrics":{"them":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0},)"
            R"("me":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0}}})");
}

TEST_F(Harness, WholeSessionFromCommandTextsAlone) {
  const std::string started = ok("start_session", start_args());
  EXPECT_THAT(started, StartsWith(R"({"state":{"status":"live","meeting":{"bundleId":)"));
  EXPECT_THAT(started, HasSubstr(R"(,"recentSegments":[)"));
  EXPECT_THAT(started, HasSubstr(R"(,"metrics":{"them":{)"));
  // A refused second start leaves the running session as it is; the steps below go on using it.
  EXPECT_EQ(rejected("start_session", start_args()),
            R"({"code":"session.already_running","message":"a session is already running"})");

  // Null means "leave as it is", the same as a missing field: speaking stays continuous while
  // listening goes off.
  EXPECT_EQ(ok("set_channel", R"({"request":{"speakMode":null,"listen":false}})"), "null");
  EXPECT_FALSE(snapshot().channels.listen);
  EXPECT_EQ(snapshot().channels.speak_mode, SpeakMode::continuous);
  // A request may also be an array whose values fill the fields in order. The fields after the
  // third are missing here and keep their values, so the microphone stays unmuted.
  EXPECT_EQ(ok("set_channel", R"({"request":[true,true,"pushToTalk"]})"), "null");
  EXPECT_EQ(snapshot().channels.speak_mode, SpeakMode::push_to_talk);
  EXPECT_FALSE(snapshot().channels.mic_muted);
  sink_->clear();
  // Nothing changes, yet the state is still sent once.
  EXPECT_EQ(ok("set_channel", "{\"request\":{}}"), "null");
  EXPECT_EQ(sink_->count("session:state"), 1u);

  // Gives the mock provider time to produce lines, which the snapshot then carries as recent
  // segments.
  advance(10s);
  EXPECT_THAT(ok("get_session_snapshot"), HasSubstr(R"("recentSegments":[{"id":)"));

  EXPECT_EQ(ok("pause_session"), "null");
  EXPECT_EQ(snapshot().status, engine::SessionStatus::paused);
  sink_->clear();
  // Pausing twice is not an error. The second call keeps the status and sends the state once.
  EXPECT_EQ(ok("pause_session"), "null");
  EXPECT_EQ(sink_->count("session:state"), 1u);
  EXPECT_EQ(ok("resume_session"), "null");
  EXPECT_EQ(snapshot().status, engine::SessionStatus::live);

  // Changing languages restarts the session, so the meeting is noted here to show that the new
  // session keeps it, along with the speak mode chosen above.
  const auto meeting_before = snapshot().meeting;
  EXPECT_EQ(ok("set_languages", R"({"request":{"mine":"ja","theirs":"en"}})"), "null");
  const engine::SessionSnapshot after = snapshot();
  EXPECT_EQ(after.status, engine::SessionStatus::live);
  EXPECT_EQ(after.languages.mine, Language::ja);
  EXPECT_EQ(after.meeting, meeting_before);
  EXPECT_EQ(after.channels.speak_mode, SpeakMode::push_to_talk);
  EXPECT_EQ(engine_->current_settings().languages.mine, Language::ja);

  EXPECT_EQ(ok("stop_session"), "null");
  EXPECT_EQ(snapshot().status, engine::SessionStatus::idle);
  // Once the session has ended, stop and resume are both errors, unlike the repeated pause.
  EXPECT_EQ(rejected("stop_session"), R"({"code":"session.not_running","message":"no session running"})");
  EXPECT_EQ(rejected("resume_session"), R"({"code":"session.not_running","message":"no session running"})");
}

TEST_F(Harness, MandatoryUpdateGatesTheStart) {
  UpdateState state;
  // The last field is the mandatory flag, which the test turns off further down.
  state.available = AvailableUpdate{"2.0.0", "notes", std::nullopt, true};
  state.status = UpdateStatus::downloading;
  updater_->set(state);
  EXPECT_EQ(rejected("start_session", start_args()),
            R"({"code":"app.update_required","message":"a mandatory update must be installed before translating"})");
  // The refusal comes before the engine is touched, so no state was sent.
  EXPECT_EQ(sink_->count("session:state"), 0u);
  // Only the flag changes. The update is still downloading, so it is the flag and not the progress
  // that blocks a start.
  state.available->mandatory = false;
  updater_->set(state);
  EXPECT_THAT(ok("start_session", start_args()), StartsWith(R"({"state":{"status":"live")"));
}

TEST_F(Harness, LanguagesWhileIdleAreStoredAndShown) {
  // The array form again: mine first, then theirs. With no session to restart, the pair goes into
  // both the snapshot and the settings, with one state event.
  EXPECT_EQ(ok("set_languages", R"({"request":["fr","de"]})"), "null");
  EXPECT_EQ(snapshot().languages, (LanguagePair{Language::fr, Language::de}));
  EXPECT_EQ(sink_->count("session:state"), 1u);
  EXPECT_EQ(engine_->current_settings().languages, (LanguagePair{Language::fr, Language::de}));
}

// A failed save is answered (after the restart it caused) and memory keeps
// what the database holds.
TEST_F(Harness, LanguagesWhoseSaveFailsAreAnsweredAndNotKeptInSettings) {
  ok("start_session", start_args());
  // Two triggers, so that the save fails whether it updates the row or inserts one. The text given
  // to RAISE comes back in the answer after "sqlite: ".
  sql("CREATE TRIGGER no_settings BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"
      "CREATE TRIGGER no_new_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  EXPECT_EQ(rejected("set_languages", R"({"request":{"mine":"ja","theirs":"en"}})"),
            R"({"code":"store.io","message":"sqlite: disk is full"})");
  EXPECT_EQ(snapshot().status, engine::SessionStatus::live);
  EXPECT_EQ(snapshot().languages.mine, Language::ja);  // the restarted session runs the new pair
  // The session and the settings differ on purpose here: the pair was applied to the session, but
  // what was not saved must not look saved.
  EXPECT_EQ(engine_->current_settings().languages.mine, Language::zh);
}

TEST_F(Harness, OverlayChoiceFollowsThePolicy) {
  // Succeeds without a session, though nothing is shown yet.
  EXPECT_EQ(ok("set_overlay_visible", R"({"visible":true})"), "null");
  EXPECT_FALSE(snapshot().overlay_visible);  // idle: nothing shows
  ok("start_session", start_args());
  EXPECT_EQ(ok("set_overlay_visible", R"({"visible":true})"), "null");
  EXPECT_TRUE(snapshot().overlay_visible);
  EXPECT_EQ(ok("set_overlay_visible", R"({"visible":false})"), "null");
  EXPECT_FALSE(snapshot().overlay_visible);
}

TEST_F(Harness, SettingsRoundTripAndSendOneChange) {
  const std::string stored = ok("get_settings");
  EXPECT_EQ(stored, settings_json(engine_->current_settings()));
  Settings changed = engine_->current_settings();
  changed.ui_language = "en-US";
  // Needed further down, where this key is first removed and then given bad values.
  changed.voice_clone_consent_unix_ms = 1'700'000'000'000;
  std::string text = settings_json(changed);
  // Adds an unknown key just before the closing brace. It is ignored and is missing from the
  // reply.
  text.insert(text.size() - 1, R"(,"extra":1)");
  sink_->clear();
  const std::string reply = ok("update_settings", "{\"settings\":" + text + "}");
  // The reply is the settings as stored, and reading them again gives the same text.
  EXPECT_EQ(reply, settings_json(changed));
  EXPECT_EQ(ok("get_settings"), reply);
  EXPECT_EQ(sink_->count("settings:changed"), 1u);

  Settings without = changed;
  without.voice_clone_consent_unix_ms.reset();
  std::string partial = settings_json(without);
  // Includes the comma, so that what is left after the removal is still valid JSON.
  const std::string consent = R"("voiceCloneConsentUnixMs":null,)";
  partial.erase(partial.find(consent), consent.size());
  // A missing key reads as no value, and the reply writes it out as null again.
  EXPECT_EQ(ok("update_settings", "{\"settings\":" + partial + "}"), settings_json(without));

  // The time must be a whole number that is not negative; either value is refused while the
  // arguments are read.
  for (std::string_view bad : {"-1", "1.5"}) {
    std::string text2 = settings_json(changed);
    const std::string good = "1700000000000";
    text2.replace(text2.find(good), good.size(), bad);
    EXPECT_THAT(rejected("update_settings", "{\"settings\":" + text2 + "}"), HasSubstr("invalid args `settings`"));
  }
}

TEST_F(Harness, SettingsWhoseSaveFailsChangeNothing) {
  const std::string before = ok("get_settings");
  // Blocks updates and inserts alike, so the save fails whether or not a row exists.
  sql("CREATE TRIGGER no_settings BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'read only'); END;"
      "CREATE TRIGGER no_new_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  Settings changed = engine_->current_settings();
  // Flipped, so the new settings really differ and an unwanted change would show.
  changed.polish_enabled = !changed.polish_enabled;
  sink_->clear();
  EXPECT_EQ(rejected("update_settings", "{\"settings\":" + settings_json(changed) + "}"),
            R"({"code":"store.io","message":"sqlite: read only"})");
  EXPECT_EQ(ok("get_settings"), before);
  // A failed save must not announce a change that did not happen.
  EXPECT_EQ(sink_->count("settings:changed"), 0u);
}

TEST_F(Harness, DeviceCommandsOnTheFakeBackend) {
  EXPECT_EQ(ok("list_output_devices"),
            R"([{"uid":"fake.headphones","name":"Fake Headphones","isHeadphones":true,"isSystemDefault":true},)"
            R"({"uid":"fake.tv","name":"Fake TV","isHeadphones":false,"isSystemDefault":false}])");
  EXPECT_EQ(ok("request_permission", R"({"kind":"microphone"})"), R"("granted")");
  // A kind may be given as a plain string or as an object with one key and a null value.
  EXPECT_EQ(ok("request_permission", R"({"kind":{"systemAudio":null}})"), R"("granted")");
  EXPECT_EQ(ok("open_system_settings", R"({"kind":"systemAudio"})"), "null");
  EXPECT_EQ(ok("open_system_settings", R"({"kind":"microphone"})"), "null");
  // System audio leads to the output page and the microphone to the input page.
  EXPECT_EQ(app_->sound_settings_opened(),
            (std::vector{platform::SoundSettingsPage::output, platform::SoundSettingsPage::input}));
  // The pages are opened through the app, so no window command goes out.
  EXPECT_TRUE(sink_->commands().empty());
}

// Nothing to open is not a success: the page says so.
TEST_F(Harness, SystemSettingsThatDoNotExistAreRefused) {
  app_->script_no_sound_settings("no sound settings program is installed");
  const std::string refused = R"({"code":"system_settings.unavailable","message":"no sound settings program is installed"})";
  EXPECT_EQ(rejected("open_system_settings", R"({"kind":"systemAudio"})"), refused);
  EXPECT_EQ(rejected("open_system_settings", R"({"kind":"microphone"})"), refused);

  // A start whose virtual cable cannot be fed still goes live but raises an alert, which the
  // action below needs.
  backend_->feed_fails = true;
  ok("start_session", start_args());
  // `at` throws when there is no alert, so the test fails here instead of reading past the end.
  const std::string id = engine_->active_alerts().at(0).id;
  EXPECT_EQ(rejected("run_alert_action", R"({"request":{"alertId":")" + id + R"(","action":"openSystemSettings"}})"),
            refused);
  // An action that failed must not clear its alert.
  EXPECT_EQ(engine_->active_alerts().size(), 1u);  // still there to act on
  EXPECT_TRUE(app_->sound_settings_opened().empty());
}

TEST_F(Harness, DeviceStatusChecks) {
  // The engine's meeting-app watch has scanned the fake's apps once.
  EXPECT_EQ(ok("get_device_status"),
            R"({"microphone":{"state":"ok","name":"Fake Microphone","detail":null},)"
            R"("output":{"state":"ok","name":"Fake Headphones","detail":"output.headphones"},)"
            R"("meetingAudio":{"state":"ok","name":"Zoom","detail":"meetingAudio.idle"},)"
            R"("virtualMic":{"state":"ok","name":null,"detail":"virtualMic.inUse"}})");
  // The check names the program that records from the virtual microphone.
  audio::DeviceReport read = backend_->device_report();
  read.virtual_mic_reader = "zoom";
  backend_->report = read;
  EXPECT_THAT(ok("get_device_status"), HasSubstr(R"("virtualMic":{"state":"ok","name":"zoom","detail":"virtualMic.inUse"})"));

  // The refusal wins over the device in the report: the answer is an error without a name,
  // although the report below has "Mic".
  backend_->microphone_denied = true;
  audio::DeviceReport report;
  report.microphone = "Mic";
  report.output = "Speakers";
  // The cable is there but the report names no program reading from it, which gives a warning
  // rather than an error.
  report.cable_ready = true;
  report.output_is_headphones = false;
  backend_->report = report;
  // The first app in a call is chosen: "Idle App" is passed over although it comes first, and
  // "Second Call" comes too late.
  backend_->apps = std::vector<audio::MeetingApp>{app("a", "Idle App", false), app("b", "First Call", true),
                                                   app("c", "Second Call", true)};
  // The device status uses the result of the last scan, so the new apps count only after this one.
  ok("list_meeting_apps");
  EXPECT_EQ(ok("get_device_status"),
            R"({"microphone":{"state":"error","name":null,"detail":"microphone.permissionDenied"},)"
            R"("output":{"state":"warning","name":"Speakers","detail":"output.speakersEchoRisk"},)"
            R"("meetingAudio":{"state":"ok","name":"First Call","detail":"meetingAudio.idle"},)"
            R"("virtualMic":{"state":"warning","name":null,"detail":"virtualMic.notSelected"}})");
}

TEST_F(Harness, FailedDeviceQueryGivesTheEmptyReport) {
  // The failure stays inside the command: the answer still resolves, filled in as for a report
  // without devices.
  backend_->device_query_throws = true;
  // With no app found, the meeting audio is unknown rather than an error.
  backend_->apps = std::vector<audio::MeetingApp>{};
  ok("list_meeting_apps");
  EXPECT_EQ(ok("get_device_status"),
            R"({"microphone":{"state":"error","name":null,"detail":"microphone.missing"},)"
            R"("output":{"state":"ok","name":null,"detail":null},)"
            R"("meetingAudio":{"state":"unknown","name":null,"detail":"meetingAudio.idle"},)"
            R"("virtualMic":{"state":"error","name":null,"detail":"virtualMic.notInstalled"}})");
}

// Without a sound server nothing about the devices is known: each check
// says why instead, and a live session is no longer said to receive audio.
TEST_F(Harness, NoSoundServerIsTheReasonOfEveryDeviceCheck) {
  backend_->report = audio::DeviceReport::without_sound_server();
  // NAME is a marker for the only value that differs between the two checks below.
  const std::string no_server =
      R"({"microphone":{"state":"error","name":null,"detail":"microphone.noSoundServer"},)"
      R"("output":{"state":"error","name":null,"detail":"output.noSoundServer"},)"
      R"("meetingAudio":{"state":"error","name":NAME,"detail":"meetingAudio.noSoundServer"},)"
      R"("virtualMic":{"state":"error","name":null,"detail":"virtualMic.notInstalled"}})";
  const auto with_name = [&](std::string_view name) {
    std::string text = no_server;
    // Replaces the four letters of the marker. The search is case-sensitive, so the "name" keys
    // are not hit.
    text.replace(text.find("NAME"), 4, name);
    return text;
  };
  EXPECT_EQ(ok("get_device_status"), with_name("null"));
  backend_->microphone_denied = true;  // the server's refusal is old news once it is gone
  ok("start_session", start_args());
  ASSERT_EQ(snapshot().status, engine::SessionStatus::live);
  // The live session supplies the app's name, but the check remains an error.
  EXPECT_EQ(ok("get_device_status"), with_name(R"("Zoom")"));
}

TEST_F(Harness, MeetingAppScan) {
  backend_->apps = std::vector<audio::MeetingApp>{};
  EXPECT_EQ(ok("list_meeting_apps"), "[]");
  audio::MeetingApp zoom = app("us.zoom.xos", "Zoom", true);
  // Set by hand because `app` leaves it out; it shows up in the answer below.
  zoom.pid = 42;
  backend_->apps = std::vector<audio::MeetingApp>{zoom};
  EXPECT_EQ(ok("list_meeting_apps"),
            R"([{"bundleId":"us.zoom.xos","name":"Zoom","pid":42,"inCall":true,"callStartedAtUnixMs":null,"isBrowser":false,"producingAudio":false}])");
  // The scripted apps are still set, but the scan now reports an error instead of returning them.
  backend_->scan_fails = true;
  EXPECT_EQ(rejected("list_meeting_apps"),
            R"({"code":"internal","message":"platform error 0: enumerating audio sessions: scripted"})");
  // A failed scan does not wipe the last good result.
  EXPECT_EQ(engine_->last_meeting_apps().size(), 1u);
}

TEST_F(Harness, AlertsListedAndActedOn) {
  EXPECT_EQ(ok("get_active_alerts"), "[]");
  backend_->feed_fails = true;
  ok("start_session", start_args());  // speak on without a feed: driverNotInstalled
  const std::vector<Alert> alerts = engine_->active_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  const std::string id = alerts[0].id;
  std::string listed = "[";
  // Built with the alert writer, so this checks that the command lists the engine's alert, not how
  // an alert is spelled.
  write_alert(listed, alerts[0]);
  EXPECT_EQ(ok("get_active_alerts"), listed + "]");

  sink_->clear();
  EXPECT_EQ(ok("run_alert_action", R"({"request":{"alertId":")" + id + R"(","action":"showSetupGuide"}})"), "null");
  // The alert is about the missing driver, so the guide opens at the device step. Carrying out the
  // action also clears the alert.
  EXPECT_EQ(sink_->commands(), (std::vector<engine::UiCommand>{engine::ui::ShowMain{"/onboarding?step=device"}}));
  EXPECT_EQ(sink_->count("app:alert-cleared"), 1u);
  EXPECT_EQ(ok("get_active_alerts"), "[]");

  sink_->clear();
  // The array form, with the action as an object. An alert that is already gone is no error, and
  // no cleared event is sent for it.
  EXPECT_EQ(ok("run_alert_action", R"({"request":["gone",{"dismiss":null}]})"), "null");
  EXPECT_EQ(sink_->count("app:alert-cleared"), 0u);
  // The actions below run even though their alert no longer exists; only the alert's own details
  // are missing.
  EXPECT_EQ(ok("run_alert_action", R"({"request":{"alertId":"gone","action":"openSystemSettings"}})"), "null");
  EXPECT_EQ(ok("run_alert_action", R"({"request":{"alertId":"gone","action":"showSetupGuide"}})"), "null");
  EXPECT_EQ(ok("run_alert_action", R"({"request":{"alertId":"gone","action":"useRealMicrophone"}})"), "null");
  // One for the setup guide, which without a known alert opens at the connect step, and one for
  // the real microphone, which leads to the same page.
  EXPECT_EQ(sink_->commands(), (std::vector<engine::UiCommand>{engine::ui::ShowMain{"/onboarding?step=connect"},
                                                               engine::ui::ShowMain{"/onboarding?step=connect"}}));
  EXPECT_EQ(app_->sound_settings_opened(), std::vector{platform::SoundSettingsPage::output});
  // Using the real microphone turns speaking off and leaves listening on.
  EXPECT_EQ(snapshot().channels.speak_mode, SpeakMode::off);
  EXPECT_TRUE(snapshot().channels.listen);
}

TEST_F(Harness, AlertSettingActionsSaveAndHide) {
  ok("start_session", start_args());
  ok("set_overlay_visible", R"({"visible":true})");
  sink_->clear();
  // There is no alert "x"; the action saves its setting all the same. It also hides the overlay at
  // once, as checked below.
  EXPECT_EQ(ok("run_alert_action", R"({"request":{"alertId":"x","action":"hideOverlayWhileSharing"}})"), "null");
  EXPECT_EQ(engine_->current_settings().overlay.hide_while_screen_sharing, std::optional<bool>(true));
  EXPECT_EQ(sink_->count("settings:changed"), 1u);
  EXPECT_FALSE(snapshot().overlay_visible);
  EXPECT_EQ(ok("run_alert_action", R"({"request":{"alertId":"x","action":"useStandardVoice"}})"), "null");
  EXPECT_FALSE(engine_->current_settings().voice_clone_enabled);
}

// Both restarts (the alert's and new languages) keep the user with the
// meeting: the finished half goes into the history without its ended page
// taking the window, and an overlay the user popped out shows again.
TEST_F(Harness, ARestartKeepsTheWindowsWithTheMeeting) {
  // Each command gets a full pass: start, restart, stop. A pass leaves two meetings behind, so the
  // history holds 4 at the end.
  const std::pair<std::string_view, std::string_view> restarts[] = {
      {"run_alert_action", R"({"request":{"alertId":"x","action":"restartTranslation"}})"},
      {"set_languages", R"({"request":{"mine":"ja","theirs":"en"}})"},
  };
  for (const auto& [command, arguments] : restarts) {
    SCOPED_TRACE(command);
    ok("start_session", start_args());
    EXPECT_EQ(ok("set_overlay_visible", R"({"visible":true})"), "null");
    advance(10s);
    // Drops the commands of the start and of the overlay call, so what follows comes from the
    // restart.
    sink_->clear();
    EXPECT_EQ(ok(command, arguments), "null");
    EXPECT_EQ(snapshot().status, engine::SessionStatus::live);
    EXPECT_TRUE(snapshot().overlay_visible);
    const std::vector<engine::UiCommand> commands = sink_->commands();
    for (const engine::UiCommand& c : commands) EXPECT_FALSE(std::holds_alternative<engine::ui::Navigate>(c));
    ASSERT_FALSE(commands.empty());
    // Showing the overlay has to be the last command; a later one that hides it would undo the
    // user's choice.
    EXPECT_EQ(commands.back(), engine::UiCommand(engine::ui::SetOverlayVisible{true}));
    // The end of the meeting still shows its ended page.
    advance(10s);
    sink_->clear();
    EXPECT_EQ(ok("stop_session"), "null");
    const std::vector<engine::UiCommand> ended = sink_->commands();
    EXPECT_TRUE(std::ranges::any_of(ended, [](const engine::UiCommand& c) { return std::holds_alternative<engine::ui::Navigate>(c); }));
  }
  // Each restart made two meetings of one call.
  EXPECT_THAT(ok("list_meetings", R"({"request":{"limit":20,"offset":0,"search":null}})"), HasSubstr(R"("total":4)"));
}

// The restart passes the start gate and needs a running session.
TEST_F(Harness, RestartTranslationIsGatedAndNeedsASession) {
  // With nothing running, a restart is refused and does not turn into a start.
  EXPECT_EQ(rejected("run_alert_action", R"({"request":{"alertId":"x","action":"restartTranslation"}})"),
            R"({"code":"session.not_running","message":"no session running"})");
  EXPECT_EQ(snapshot().status, engine::SessionStatus::idle);
  ok("start_session", start_args());
  const auto started = snapshot().started_at_unix_ms;
  // Moves the clock on so that the new session's start time can differ from the first; under
  // virtual time the two could otherwise be equal.
  advance(2s);
  EXPECT_EQ(ok("run_alert_action", R"({"request":{"alertId":"x","action":"restartTranslation"}})"), "null");
  EXPECT_EQ(snapshot().status, engine::SessionStatus::live);
  EXPECT_NE(snapshot().started_at_unix_ms, started);
  UpdateState mandatory;
  mandatory.available = AvailableUpdate{"9.0.0", "", std::nullopt, true};
  updater_->set(mandatory);
  EXPECT_EQ(rejected("run_alert_action", R"({"request":{"alertId":"x","action":"restartTranslation"}})"),
            R"({"code":"app.update_required","message":"a mandatory update must be installed before translating"})");
  // The gate is checked before the old session is stopped, so a refused restart does not cost the
  // user the running one.
  EXPECT_EQ(snapshot().status, engine::SessionStatus::live);
}

// The store stops taking lines mid-session, so the stop holds its meeting:
// a language change and a restart, which stop first, still run the session
// again, and the alert says the meeting is not saved yet.
TEST_F(Harness, ARestartWhoseStopHoldsTheMeetingStillRestarts) {
  // The two commands that stop and start again within one call. Each pass repairs the table and
  // stops the session at its end, so the next one starts clean.
  const struct {
    const char* command;
    const char* arguments;
  } cases[] = {
      {"run_alert_action", R"({"request":{"alertId":"x","action":"restartTranslation"}})"},
      {"set_languages", R"({"request":{"mine":"ja","theirs":"en"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ok("start_session", start_args());
    const auto started = snapshot().started_at_unix_ms;
    advance(10s);
    // The rename comes mid-session, so the first 10 s are stored and the lines of the next 10 s
    // are not.
    sql("ALTER TABLE segments RENAME TO segments_away");  // every line write now fails
    advance(10s);
    EXPECT_TRUE(call(c.command, c.arguments).ok);
    EXPECT_EQ(snapshot().status, engine::SessionStatus::live);
    // A new start time shows that the session was really restarted and that the old one did not
    // just carry on.
    EXPECT_NE(snapshot().started_at_unix_ms, started);
    // The half that could not be finished is kept by the engine until the store takes it.
    ASSERT_EQ(engine_->held_meetings().size(), 1u);
    EXPECT_TRUE(std::ranges::any_of(engine_->active_alerts(), [](const Alert& a) {
      return a.kind == Notice(notice::MeetingHeld{});
    }));
    // Listed while it waits, marked not saved.
    const std::string listed = ok("list_meetings", R"({"request":{"limit":10,"offset":0}})");
    // Builds the expected start of the list from the held id, so the waiting meeting must come
    // first.
    const std::string first = std::string(R"({"items":[{"id":")") + engine_->held_meetings().front() + '"';
    EXPECT_THAT(listed, StartsWith(first));
    EXPECT_THAT(listed, HasSubstr(R"("saved":false})"));
    // With the table back under its name, the stop can write again, and by the time it answers
    // nothing is held any more.
    sql("ALTER TABLE segments_away RENAME TO segments");
    EXPECT_EQ(ok("stop_session"), "null");
    EXPECT_TRUE(engine_->held_meetings().empty());
  }
}

}  // namespace
}  // namespace velm::commands::testing
