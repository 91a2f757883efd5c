// The engine outside a running session's streams: construction, overlay
// rule, provider selection, alerts, controls, settings, the meeting-app watch.
#include <thread>

#include "engine_fixture.h"
#include "test_support.h"  // the store tests' log capture
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/settings_store.h"

namespace velm::engine::testing {
namespace {

// The live row goes into the store before the engine exists, as a previous run that never finished
// would leave it. Building the engine must end that meeting, so the later query for live meetings
// has to come back empty.
TEST_F(EngineFixture, ANewEngineIsIdleWithTheDefaultsAndEndsInterruptedMeetings) {
  store::LiveMeeting row;
  row.id = "m1";
  row.title = "t";
  row.app_name = "Zoom";
  row.started_at = 1000;
  ASSERT_TRUE(store::insert_live_meeting(*store_, row));
  make_engine();
  const SessionView view = engine_->session_view();
  EXPECT_EQ(view.state.status, SessionStatus::idle);
  EXPECT_EQ(view.state.languages, (LanguagePair{Language::zh, Language::en}));
  EXPECT_TRUE(view.state.save_transcript);
  EXPECT_TRUE(view.recent_segments.empty());
  EXPECT_EQ(view.metrics, Metrics{});
  EXPECT_TRUE(store::live_meetings(*store_, clock_->unix_ms())->empty());
  std::string json;
  write_session_view(json, view);
  // The JSON is compared at its start and its end only, so fields between the two can change
  // without touching this test. The compared parts fix key order and spelling, and that missing
  // values are written as null.
  EXPECT_TRUE(json.starts_with(R"({"state":{"status":"idle","meeting":null,"languages":{"mine":"zh","theirs":"en"},)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"("recentSegments":[],"metrics":{"them":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0},"me":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0}}})"))
      << json;
}

// The store reports what it could not end; the engine logs it.
TEST_F(EngineFixture, InterruptedMeetingsThatCannotBeEndedAreLoggedAndSkipped) {
  // Both rows are the same apart from their ids, so the trigger below is the only reason for one
  // to be ended and the other not.
  for (const char* id : {"broken", "readable"}) {
    store::LiveMeeting row;
    row.id = id;
    row.title = "t";
    row.app_name = "Zoom";
    row.started_at = 1000;
    ASSERT_TRUE(store::insert_live_meeting(*store_, row));
  }
  // Last changed before the engine's (virtual) now.
  ASSERT_TRUE(store_->lock()->exec("UPDATE meetings SET updated_at = 1000"));
  // The trigger comes after the plain UPDATE above, which would otherwise hit it and abort as
  // well. It matches one id, so the other meeting can still be ended and the test sees one failure
  // and one success in the same pass.
  ASSERT_TRUE(store_->lock()->exec("CREATE TRIGGER stuck BEFORE UPDATE ON meetings WHEN old.id = 'broken' "
                                   "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));

  // Capture starts before make_engine because the recovery runs while the engine is being built;
  // lines logged earlier than the capture would be lost.
  store::fixture::LogCapture log("velm_engine::engine");
  make_engine();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The failure is logged for the meeting it concerns, and the closing line counts only what was
  // really ended: two interrupted, one refused, so meetings=1.
  EXPECT_NE(lines[0].find("failed to recover interrupted meetings meeting=\"broken\" error="), std::string::npos);
  EXPECT_EQ(lines[1], "ended meetings interrupted last time meetings=1");
  EXPECT_EQ(store::live_meetings(*store_, clock_->unix_ms())->size(), 1u);  // the broken one stays live
}

// Steps through the overlay rule as one sequence, so each check depends on the state the earlier
// ones left. With the auto policy, visibility is the opposite of the main window until a toggle or
// hide overrides it. With manual, the main window has no say. With never, even an explicit request
// does nothing.
TEST_F(EngineFixture, OverlayVisibilityFollowsPolicyFlagsAndSession) {
  make_engine(mock_config());
  // No session: never visible, nothing sent.
  engine_->set_overlay_visible(true);
  EXPECT_FALSE(snapshot().overlay_visible);
  EXPECT_TRUE(sink_->commands().empty());

  // The overlay can only show during a session. The mock configuration lets one start without
  // credentials, and run() moves virtual time until the start has finished.
  ASSERT_TRUE(run(engine_->start_session(request(false))));
  EXPECT_FALSE(snapshot().overlay_visible);  // auto, main window shown
  engine_->set_main_window_shown(false);
  EXPECT_TRUE(snapshot().overlay_visible);
  engine_->set_main_window_shown(true);
  EXPECT_FALSE(snapshot().overlay_visible);
  // The main window is still shown here, so the toggle makes the overlay visible against what the
  // auto rule alone would give.
  engine_->toggle_overlay();
  EXPECT_TRUE(snapshot().overlay_visible);
  engine_->hide_overlay();
  EXPECT_FALSE(snapshot().overlay_visible);

  Settings manual = engine_->current_settings();
  manual.overlay_policy = OverlayPolicy::manual;
  ASSERT_TRUE(engine_->update_settings(manual));
  // Hiding the main window showed the overlay under auto; the same call must leave it hidden under
  // manual.
  engine_->set_main_window_shown(false);
  EXPECT_FALSE(snapshot().overlay_visible);
  engine_->set_overlay_visible(true);
  EXPECT_TRUE(snapshot().overlay_visible);

  Settings never = manual;
  never.overlay_policy = OverlayPolicy::never;
  // The overlay is visible at this point, so the policy change itself has to hide it, without
  // waiting for another overlay call.
  ASSERT_TRUE(engine_->update_settings(never));
  EXPECT_FALSE(snapshot().overlay_visible);
  // The settings change above sent events of its own; clearing them leaves only what the next call
  // would send.
  sink_->clear();
  engine_->set_overlay_visible(true);  // unchanged: nothing sent
  EXPECT_TRUE(sink_->all().empty());
}

TEST_F(EngineFixture, ProviderOrderByRegionSideAndPreferences) {
  const auto kinds = [](const std::vector<std::shared_ptr<providers::Provider>>& list) {
    std::vector<ProviderKind> out;
    for (const auto& p : list) out.push_back(p->kind());
    return out;
  };
  // Gemini can be built here but gets no credentials in this test, so it appears in none of the
  // expected lists: being buildable is not enough to be selected.
  for (ProviderKind k : {ProviderKind::openai, ProviderKind::gemini, ProviderKind::qwen, ProviderKind::seed}) {
    providers_[k] = std::make_shared<ScriptedProvider>(k);
  }
  make_engine();
  EngineParts& s = parts();
  // Reads the region from the current settings on each call, so a set_region takes effect on the
  // next selection. The languages stay the same for both sides, which leaves side, clone and terms
  // as the inputs that vary.
  const auto select = [&](StreamSide side, bool clone, bool terms) {
    return kinds(s.providers.select(s.settings.current().region, side, Language::en, Language::zh, clone, terms));
  };
  const auto set_region = [&](Region r) {
    Settings settings = engine_->current_settings();
    settings.region = r;
    ASSERT_TRUE(engine_->update_settings(settings));
  };
  using K = ProviderKind;
  credentials_->set(K::seed, {{"appId", "a"}, {"accessToken", "t"}});
  EXPECT_EQ(select(StreamSide::them, false, false), (std::vector{K::seed}));
  credentials_->set(K::qwen, {{"managed", "1"}});
  EXPECT_EQ(select(StreamSide::them, false, false), (std::vector{K::qwen, K::seed}));
  credentials_->set(K::openai, {{"apiKey", ""}});  // present, even empty
  // Three kinds are configured now, yet the expected list has two entries: openai moves to the
  // front and seed drops out.
  EXPECT_EQ(select(StreamSide::them, false, false), (std::vector{K::openai, K::qwen}));
  EXPECT_EQ(select(StreamSide::them, true, true), (std::vector{K::openai, K::qwen}));
  // The same credentials give the reverse order for the other side, and either flag on its own
  // leads to that order.
  EXPECT_EQ(select(StreamSide::me, false, true), (std::vector{K::qwen, K::openai}));
  EXPECT_EQ(select(StreamSide::me, true, false), (std::vector{K::qwen, K::openai}));
  set_region(Region::china);
  // openai still has credentials but is left out for this region, which brings seed back as the
  // second entry.
  EXPECT_EQ(select(StreamSide::them, false, false), (std::vector{K::qwen, K::seed}));
  set_region(Region::global);
  // An empty set of fields counts as not configured, unlike the empty apiKey above, where the
  // field itself is present.
  credentials_->set(K::qwen, {});
  credentials_->set(K::openai, {});
  // Seed alone was selected under the starting region at the first check; with the region set to
  // global the same credentials select nothing.
  EXPECT_EQ(select(StreamSide::them, false, false), (std::vector<K>{}));  // seed only: none, no mock
  // One of seed's two fields is missing, so it no longer counts as configured at all.
  credentials_->set(K::seed, {{"appId", "a"}});
  EXPECT_TRUE(s.providers.configured_kinds().empty());
}

TEST_F(EngineFixture, MockServesOnlyWithoutAnyCredentials) {
  make_engine(mock_config());
  EngineParts& s = parts();
  const auto select_me = [&] {
    return s.providers.select(s.settings.current().region, StreamSide::me, Language::zh, Language::en, false, false);
  };
  auto list = select_me();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front()->kind(), ProviderKind::mock);
  // The fixture's builder returns NotConfigured for gemini, as the test put no provider for it in
  // providers_. The list must then be empty: credentials of another kind rule the mock out even
  // when that kind cannot be built.
  credentials_->set(ProviderKind::gemini, {{"apiKey", "k"}});  // configured but not buildable here
  EXPECT_TRUE(select_me().empty());
}

TEST_F(EngineFixture, AlertIdsAndTheSpeakingTooFastHysteresis) {
  make_engine();
  AlertBoard& s = parts().alerts;
  const std::string first = s.raise(notice::DriverNotInstalled{}, AlertSeverity::warning);
  EXPECT_EQ(first, "alert-1");
  // Raising a notice that is already active returns the existing id instead of adding a second
  // alert.
  EXPECT_EQ(s.raise(notice::DriverNotInstalled{}, AlertSeverity::warning), "alert-1");
  sink_->clear();
  // An id that is not active must send no AlertCleared, so the sink stays empty.
  engine_->clear_alert("alert-9");
  EXPECT_TRUE(sink_->all().empty());
  engine_->clear_alert(first);
  EXPECT_EQ(sink_->of<AlertCleared>(), (std::vector{AlertCleared{"alert-1"}}));

  bool reported = false;
  // `reported` carries the state between calls: the caller keeps it and raise_notice updates it.
  // The alert is raised at 240,000 and cleared only at 96,000, so a value moving between the two
  // neither repeats nor drops it. 239,999 is the last value that raises nothing.
  raise_notice(s, StreamSide::me, 239'999, reported);
  EXPECT_FALSE(reported);
  raise_notice(s, StreamSide::me, 240'000, reported);
  EXPECT_TRUE(reported);
  auto alerts = engine_->active_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  // The first alert was cleared, but its number is not used again.
  EXPECT_EQ(alerts.front().id, "alert-2");
  // The notice carries a converted value: 240,000 / 48 = 5000.
  EXPECT_EQ(alerts.front().kind, Notice(notice::SpeakingTooFast{StreamSide::me, 5000}));
  EXPECT_EQ(alerts.front().severity, AlertSeverity::warning);
  // One above the lower bound, and far below the upper one, the alert must still stand.
  raise_notice(s, StreamSide::me, 96'001, reported);
  EXPECT_TRUE(reported);
  raise_notice(s, StreamSide::me, 96'000, reported);
  EXPECT_FALSE(reported);
  EXPECT_TRUE(engine_->active_alerts().empty());
}

TEST_F(EngineFixture, ControlsChangeTheChannelStateAndReport) {
  make_engine();
  sink_->clear();
  engine_->set_push_to_talk(true);
  engine_->set_push_to_talk(true);  // unchanged: nothing
  EXPECT_EQ(sink_->of<SessionSnapshot>().size(), 1u);
  // Out-of-range input is limited, not refused: 250 becomes 100.
  engine_->set_original_volume(250);
  EXPECT_EQ(snapshot().channels.original_volume_percent, 100);
  ChannelUpdate update;
  update.listen = false;
  update.speak_mode = SpeakMode::continuous;
  engine_->set_channel(update);
  EXPECT_FALSE(snapshot().channels.listen);
  EXPECT_EQ(snapshot().channels.speak_mode, SpeakMode::continuous);
  EXPECT_TRUE(engine_->active_alerts().empty());  // idle: no graph, no alert
  // Pausing needs a running session; on an idle engine the call fails with a code and leaves no
  // session behind to pause.
  EXPECT_EQ(engine_->set_session_paused(SessionStatus::paused).error().code, "session.not_running");

  // TestCredentials::save refuses the field "bad". The engine must pass that text on unchanged and
  // put the code "internal" with it.
  EXPECT_EQ(engine_->save_provider_credential(ProviderKind::qwen, "bad", "v").error(),
            (CodedError{"internal", "unknown credential field bad for qwen"}));
  EXPECT_TRUE(engine_->save_provider_credential(ProviderKind::qwen, "apiKey", "v"));
  EXPECT_EQ(engine_->permissions().system_audio, audio::PermissionState::Granted);
}

TEST_F(EngineFixture, SettingsChangesKeepStoreAndMemoryTogether) {
  make_engine();
  Settings changed = engine_->current_settings();
  changed.default_channels.listen = false;
  changed.languages = {Language::ja, Language::en};
  ASSERT_TRUE(engine_->update_settings(changed));
  EXPECT_EQ(sink_->of<SettingsChanged>().back().settings, changed);
  EXPECT_FALSE(snapshot().channels.listen);  // an idle engine takes the new defaults
  EXPECT_EQ(snapshot().languages.mine, Language::ja);

  // Two writers at once: what is stored is what the engine holds.
  std::vector<std::thread> writers;
  // Each write uses its own ui_language, such as "w0-49" or "w1-49", so a store and a memory left
  // by different writers would compare unequal. Which writer comes last does not matter.
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        Settings s = changed;
        s.ui_language = "w" + std::to_string(w) + "-" + std::to_string(i);
        // A failed assertion returns from the lambda only: it ends this writer's loop, while the
        // other thread and the test go on.
        ASSERT_TRUE(engine_->update_settings(s));
      }
    });
  }
  // Both threads must be finished before the comparison, or a write could land between reading the
  // store and reading the engine.
  for (auto& t : writers) t.join();
  EXPECT_EQ(store::load_settings(*store_).value(), engine_->current_settings());
}

// A backend whose meeting-app list the test changes.
class AppsBackend final : public audio::AudioBackend {
 public:
  explicit AppsBackend(std::shared_ptr<audio::FakeBackend> inner) : inner_(std::move(inner)) {}
  void set_apps(std::vector<audio::MeetingApp> apps) {
    // The engine's meeting watch can read the list on a runtime thread while the test replaces it,
    // so both sides take the mutex, and meeting_apps() hands out a copy.
    std::lock_guard lock(mutex_);
    apps_ = std::move(apps);
  }
  std::string describe() const override { return "AppsBackend"; }
  std::expected<std::vector<audio::MeetingApp>, audio::AudioError> meeting_apps() const override {
    std::lock_guard lock(mutex_);
    return apps_;
  }
  bool microphone_blocked() const override { return false; }
  std::expected<audio::PermissionState, audio::AudioError> permission_status(PermissionKind k) const override {
    return inner_->permission_status(k);
  }
  audio::DeviceReport device_report() const override { return inner_->device_report(); }
  // The answer is the same on each call, which is why the watch test can expect a single report of
  // these preferences.
  audio::AccessibilityPrefs accessibility_prefs() const override { return {}; }
  std::expected<std::vector<audio::OutputDevice>, audio::AudioError> output_devices() const override { return {}; }
  void set_output_device(std::optional<std::string>) const override {}
  std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_meeting_capture(
      audio::MeetingTarget t, audio::FanOut sink) const override {
    return inner_->open_meeting_capture(std::move(t), std::move(sink));
  }
  std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_voice_io(audio::FanOut m,
                                                                                    audio::Mixer p) const override {
    return inner_->open_voice_io(std::move(m), std::move(p));
  }
  std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_virtual_cable_feed(
      audio::Mixer source) const override {
    return inner_->open_virtual_cable_feed(std::move(source));
  }

 private:
  std::shared_ptr<audio::FakeBackend> inner_;
  mutable std::mutex mutex_;
  std::vector<audio::MeetingApp> apps_;
};

TEST_F(EngineFixture, MeetingWatchAnnouncesAppsEnteringACall) {
  auto apps = std::make_shared<AppsBackend>(backend_);
  audio::MeetingApp zoom;
  zoom.bundle_id = "us.zoom.xos";
  zoom.name = "Zoom";
  zoom.in_call = true;
  // Copied from zoom after in_call was set, so this app counts as being in a call too.
  audio::MeetingApp teams = zoom;
  teams.bundle_id = "com.microsoft.teams";
  teams.name = "Teams";
  apps->set_apps({zoom});
  EngineConfig config;
  config.meeting_watch_interval_ms = 100;  // the watch still waits 250 ms
  // Created directly because make_engine always passes the plain fake backend. Keeping it in
  // engine_ still lets TearDown shut it down before the runtime goes.
  engine_ = Engine::create(*runtime_, config, apps, store_, credentials_, sink_);
  clock_->advance(0ms);
  EXPECT_EQ(sink_->of<MeetingDetected>(), (std::vector{MeetingDetected{zoom}}));
  EXPECT_EQ(sink_->of<audio::AccessibilityPrefs>().size(), 1u);
  // Several polls pass with Zoom still in its call, and none of them may announce it again.
  advance(1s);  // every 250 ms, at least
  EXPECT_EQ(sink_->of<MeetingDetected>().size(), 1u);
  apps->set_apps({zoom, teams});
  advance(250ms);
  EXPECT_EQ(sink_->of<MeetingDetected>().back(), MeetingDetected{teams});
  // The absence has to last for one poll. If both changes fell between two polls, the watch would
  // see Zoom present each time and have nothing new to announce.
  apps->set_apps({teams});  // Zoom goes away
  advance(250ms);
  apps->set_apps({teams, zoom});  // and comes back into a call
  advance(250ms);
  EXPECT_EQ(sink_->of<MeetingDetected>(), (std::vector{MeetingDetected{zoom}, MeetingDetected{teams},
                                                         MeetingDetected{zoom}}));
  // The last list keeps the backend's order, teams before zoom, whatever order the apps were
  // announced in.
  EXPECT_EQ(engine_->last_meeting_apps(), (std::vector{teams, zoom}));
  EXPECT_EQ(sink_->of<audio::AccessibilityPrefs>().size(), 1u);  // unchanged: reported once
}

}  // namespace
}  // namespace velm::engine::testing
