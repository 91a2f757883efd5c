// Whole sessions on the fake audio backend and virtual time: start, live
// subtitles, recording, controls and stop.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "engine_fixture.h"
#include "live_segments.h"
#include "velm/velm-store/glossary.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine::testing {
namespace {

struct MeetingRow {
  std::string status;
  std::int64_t duration_ms = 0;
  std::int64_t speaker_count = 0;
};

std::optional<MeetingRow> meeting_row(store::Store& store, const std::string& id) {
  auto conn = store.lock();
  auto statement = conn->prepare("SELECT status, duration_ms, speaker_count FROM meetings WHERE id = ?1");
  statement->bind_all(id);
  std::optional<MeetingRow> row;
  if (statement->next().value_or(false)) row = MeetingRow{statement->text(0), statement->int64(1), statement->int64(2)};
  return row;
}

std::string only_meeting_id(store::Store& store) {
  auto conn = store.lock();
  auto statement = conn->prepare("SELECT id FROM meetings");
  std::vector<std::string> ids;
  while (statement->next().value_or(false)) ids.push_back(statement->text(0));
  EXPECT_EQ(ids.size(), 1u);
  return ids.empty() ? std::string() : ids.front();
}

// With `full`, the database may not grow past the pages it has: a write
// that needs one more page fails as on a full disk (SQLITE_FULL).
void limit_pages(store::Store& store, bool full) {
  ASSERT_TRUE(store.lock()->exec(full ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823"));
}

// Holds the device closes where a test wants them, as a stuck device would:
// every close waits in the fake backend's stop hook until the test lets the
// closes go (or a limit passes, so a failed test cannot hang). Shared, as
// the hook may outlive the test's frame in a late stop.
class CloseGate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, 60s, [this] { return released_; });
  }
  [[nodiscard]] bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return entered_ > 0; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] int entered() const {
    const std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  int entered_ = 0;  // closes that reached the hook
  bool released_ = false;
};

TEST_F(EngineFixture, RecordedMinuteOfBothSidesReachesTheStoreOnce) {
  store::GlossaryTermInput input;
  input.source = "交付";  // kept as it is in the "me" side's English translation
  input.mode = store::GlossaryMode::keep_original;
  input.source_lang = Language::zh;
  input.target_lang = Language::en;
  auto term = store::upsert_glossary_term(*store_, input);
  ASSERT_TRUE(term);
  make_engine(mock_config());
  auto started = run(engine_->start_session(request()));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->state.status, SessionStatus::live);
  EXPECT_TRUE(started->state.save_transcript);

  advance(60s);
  const SessionSnapshot live = snapshot();
  EXPECT_EQ(live.them.status, StreamStatus::streaming);
  EXPECT_EQ(live.me.status, StreamStatus::streaming);
  EXPECT_EQ(live.them.provider, ProviderKind::mock);

  ASSERT_TRUE(run(engine_->stop_session()));
  EXPECT_EQ(snapshot().status, SessionStatus::idle);

  // Every closed line the UI saw is in the store, once.
  std::map<std::string, store::Segment> closed;
  for (const store::Segment& s : sink_->of<store::Segment>()) {
    if (s.stability == Stability::final) closed[s.id] = s;
  }
  const std::string meeting_id = only_meeting_id(*store_);
  auto stored = store::load_segments(*store_, meeting_id);
  ASSERT_TRUE(stored);
  std::set<std::string> ids;
  bool them = false, me = false;
  for (const store::Segment& s : *stored) {
    EXPECT_TRUE(ids.insert(s.id).second) << "stored twice: " << s.id;
    EXPECT_EQ(s.stability, Stability::final);
    them |= s.stream == StreamSide::them;
    me |= s.stream == StreamSide::me;
  }
  EXPECT_EQ(ids.size(), closed.size());
  EXPECT_GE(ids.size(), 20u);  // a line about every 4 s per side
  EXPECT_TRUE(them && me);

  const auto row = meeting_row(*store_, meeting_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ended");
  EXPECT_GE(row->duration_ms, 60'000);
  EXPECT_EQ(row->speaker_count, static_cast<std::int64_t>(store::count_speakers(*stored)));

  // Each "them" translation holding the term counts once.
  std::uint32_t hits = 0;
  for (const store::Segment& s : *stored) hits += static_cast<std::uint32_t>(s.glossary_hits.size());
  auto terms = store::list_glossary_terms(*store_, {});
  ASSERT_TRUE(terms);
  EXPECT_GT(hits, 0u);
  EXPECT_EQ(terms->front().hit_count, hits);

  const auto commands = sink_->commands();
  EXPECT_NE(std::ranges::find(commands, UiCommand(ui::Navigate{"/meetings/" + meeting_id + "/ended"})),
            commands.end());
}

TEST_F(EngineFixture, StartRefusals) {
  make_engine(mock_config());
  ASSERT_TRUE(run(engine_->start_session(request(false))));
  sink_->clear();
  auto again = run(engine_->start_session(request(false)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (CodedError{"session.already_running", "a session is already running"}));
  EXPECT_TRUE(sink_->of<SessionSnapshot>().empty());
  ASSERT_TRUE(run(engine_->stop_session()));

  for (const char* bundle : {"pid:", "pid:+", "pid:-5", "pid:12a", "pid:4294967296", "com.nobody"}) {
    StartSessionRequest r = request(false);
    r.meeting_bundle_id = bundle;
    auto refused = run(engine_->start_session(r));
    ASSERT_FALSE(refused) << bundle;
    EXPECT_EQ(refused.error(), (CodedError{"session.no_meeting", "no meeting app detected"})) << bundle;
  }
  auto stopped = run(engine_->stop_session());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (CodedError{"session.not_running", "no session running"}));
}

TEST_F(EngineFixture, PidTargetsNeedNoScan) {
  make_engine(mock_config());
  StartSessionRequest r = request(false);
  r.meeting_bundle_id = "pid:+7";
  r.channels.push_to_talk_pressed = true;
  auto started = run(engine_->start_session(r));
  ASSERT_TRUE(started);
  const audio::MeetingApp app = *started->state.meeting;
  EXPECT_EQ(app.bundle_id, "pid:7");
  EXPECT_EQ(app.name, "pid 7");
  EXPECT_EQ(app.pid, 7u);
  EXPECT_TRUE(app.in_call);
  EXPECT_FALSE(started->state.channels.push_to_talk_pressed);
}

TEST_F(EngineFixture, NoProviderForThemFailsTheStartWithAnAlert) {
  make_engine();  // no credentials, no mock
  auto refused = run(engine_->start_session(request()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "provider.not_configured");
  const SessionSnapshot s = snapshot();
  EXPECT_EQ(s.status, SessionStatus::idle);
  EXPECT_EQ(s.last_error, refused.error());
  EXPECT_EQ(s.them.status, StreamStatus::off);
  const auto alerts = engine_->active_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<notice::ProviderNotConfigured>(alerts.front().kind));
  EXPECT_EQ(alerts.front().severity, AlertSeverity::error);
  EXPECT_TRUE(store::load_segments(*store_, "x")->empty());
}

TEST_F(EngineFixture, FallsBackToTheNextCandidateAndRunsWithoutMe) {
  credentials_->set(ProviderKind::openai, {{"apiKey", "k"}});
  credentials_->set(ProviderKind::gemini, {{"apiKey", "k"}});
  auto openai = std::make_shared<ScriptedProvider>(ProviderKind::openai);
  auto gemini = std::make_shared<ScriptedProvider>(ProviderKind::gemini);
  openai->fail_next({providers::ProviderErrorKind::Auth, "bad key"});
  auto far = gemini->accept_next();
  providers_[ProviderKind::openai] = openai;
  providers_[ProviderKind::gemini] = gemini;
  make_engine();
  StartSessionRequest r = request(false);
  r.channels.speak_mode = SpeakMode::off;  // "me" is not connected while it cannot speak
  ASSERT_TRUE(run(engine_->start_session(r)));
  advance(200ms);
  EXPECT_EQ(snapshot().them.status, StreamStatus::streaming);
  EXPECT_EQ(snapshot().them.provider, ProviderKind::gemini);
  EXPECT_EQ(snapshot().me.status, StreamStatus::off);
  ASSERT_TRUE(far->play(providers::event::TargetText{false, std::nullopt, "a", "hallo"}));
  advance(100ms);
  const auto segments = sink_->of<store::Segment>();
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.back().id, "them-1");
  EXPECT_EQ(segments.back().target_text, "hallo");
}

TEST_F(EngineFixture, ProviderFailureOfOneSideRaisesItsAlertAndTheSessionGoesOn) {
  credentials_->set(ProviderKind::openai, {{"apiKey", "k"}});
  auto openai = std::make_shared<ScriptedProvider>(ProviderKind::openai);
  openai->fail_next({providers::ProviderErrorKind::Unsupported, "pair"});
  providers_[ProviderKind::openai] = openai;
  make_engine();
  StartSessionRequest r = request(false);
  r.channels.speak_mode = SpeakMode::off;
  ASSERT_TRUE(run(engine_->start_session(r)));
  advance(200ms);
  const SessionSnapshot s = snapshot();
  EXPECT_EQ(s.status, SessionStatus::live);
  EXPECT_EQ(s.them.status, StreamStatus::failed);
  ASSERT_TRUE(s.them.last_error);
  EXPECT_EQ(s.them.last_error->code, "provider.unsupported");
  const auto alerts = engine_->active_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.front().kind, Notice(notice::ProviderFailed{ProviderKind::openai, StreamSide::them,
                                                                "provider.unsupported"}));
  EXPECT_EQ(alerts.front().severity, AlertSeverity::warning);
  // The stop clears it.
  ASSERT_TRUE(run(engine_->stop_session()));
  EXPECT_TRUE(engine_->active_alerts().empty());
}

TEST_F(EngineFixture, StopEndsWhileTheProviderMisbehaves) {
  credentials_->set(ProviderKind::openai, {{"apiKey", "k"}});
  auto openai = std::make_shared<ScriptedProvider>(ProviderKind::openai);
  auto far = openai->accept_next();  // accepts, then never reads its controls
  providers_[ProviderKind::openai] = openai;
  make_engine();
  StartSessionRequest r = request(false);
  r.channels.speak_mode = SpeakMode::off;
  ASSERT_TRUE(run(engine_->start_session(r)));
  advance(100ms);
  // Fill the control channel so that a waiting send could never finish.
  for (int i = 0; i < 20; ++i) engine_->set_push_to_talk(i % 2 == 0);
  advance(1s);
  ASSERT_TRUE(run(engine_->stop_session(), 50ms));
  EXPECT_EQ(snapshot().status, SessionStatus::idle);
  EXPECT_TRUE(far->released());
}

// Quitting gives the stop a time limit and the stop task is then aborted,
// while its blocking job may still be closing a device. The job goes on
// after the stop's frame is gone: it must close every device with nothing
// of that frame.
TEST_F(EngineFixture, AStopAbortedInsideTheAudioCloseLeavesTheCloseWhatItNeeds) {
  auto gate = std::make_shared<CloseGate>();
  backend_->set_stop_hook([gate] { gate->hold(); });
  make_engine(mock_config());
  ASSERT_TRUE(run(engine_->start_session(request())));
  // The voice io opens in the background: wait for it, so that all three
  // devices are open when the stop comes.
  ASSERT_TRUE(wait_until([&] { return parts().live.get()->voice_io_slot->lock()->stream != nullptr; }));
  advance(1s);

  auto stop = [](std::shared_ptr<Engine> engine) -> runtime::Async<void> { (void)co_await engine->stop_session(); };
  const runtime::JoinHandle stopping = runtime_->spawn(stop(engine_));
  ASSERT_TRUE(gate->wait_entered());
  stopping.abort();
  ASSERT_TRUE(wait_until([&] { return stopping.is_finished(); }));
  EXPECT_EQ(stopping.try_join()->end, runtime::TaskEnd::aborted);

  gate->release();
  clock_->advance(0ms);  // settles once the job has ended
  EXPECT_EQ(gate->entered(), 3);
  // No device runs any more: nothing more is played.
  const std::uint64_t played = backend_->playback().total();
  const std::uint64_t fed = backend_->virtual_mic().total();
  advance(1s);
  EXPECT_EQ(backend_->playback().total(), played);
  EXPECT_EQ(backend_->virtual_mic().total(), fed);
}

TEST_F(EngineFixture, UnsavedAndUnrecordableSessionsKeepNothing) {
  make_engine(mock_config());
  ASSERT_TRUE(run(engine_->start_session(request(false))));
  advance(10s);
  ASSERT_TRUE(run(engine_->stop_session()));
  {
    auto conn = store_->lock();
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(FAIL, 'refused'); END"));
  }
  auto started = run(engine_->start_session(request(true)));
  ASSERT_TRUE(started);
  // The session runs, but says it keeps nothing, and the user is told.
  EXPECT_FALSE(started->state.save_transcript);
  const auto alerts = engine_->active_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.front().kind, Notice(notice::MeetingRecordFailed{"store.io"}));
  advance(10s);
  ASSERT_TRUE(run(engine_->stop_session()));
  auto conn = store_->lock();
  auto count = conn->prepare("SELECT COUNT(*) FROM segments");
  ASSERT_TRUE(count->next().value_or(false));
  EXPECT_EQ(count->int64(0), 0);
}

TEST_F(EngineFixture, APausedSessionIdlesBothSidesAndResumes) {
  make_engine(mock_config());
  ASSERT_TRUE(run(engine_->start_session(request(false))));
  advance(1s);
  ASSERT_TRUE(engine_->set_session_paused(SessionStatus::paused));
  advance(500ms);
  EXPECT_EQ(snapshot().status, SessionStatus::paused);
  EXPECT_EQ(snapshot().them.status, StreamStatus::off);
  EXPECT_EQ(snapshot().me.status, StreamStatus::off);
  ASSERT_TRUE(engine_->set_session_paused(SessionStatus::live));
  advance(500ms);
  EXPECT_EQ(snapshot().them.status, StreamStatus::streaming);
  EXPECT_EQ(snapshot().me.status, StreamStatus::streaming);
  // Speaking off: the "me" side disconnects, "them" stays.
  ChannelUpdate speak_off;
  speak_off.speak_mode = SpeakMode::off;
  engine_->set_channel(speak_off);
  advance(500ms);
  EXPECT_EQ(snapshot().me.status, StreamStatus::off);
  EXPECT_EQ(snapshot().them.status, StreamStatus::streaming);
}

TEST_F(EngineFixture, AnEmptySessionDropsItsMeetingRow) {
  credentials_->set(ProviderKind::openai, {{"apiKey", "k"}});
  auto openai = std::make_shared<ScriptedProvider>(ProviderKind::openai);
  auto far = openai->accept_next();
  providers_[ProviderKind::openai] = openai;
  make_engine();
  StartSessionRequest r = request(true);
  r.channels.speak_mode = SpeakMode::off;
  ASSERT_TRUE(run(engine_->start_session(r)));
  const std::string id = only_meeting_id(*store_);
  advance(1s);
  ASSERT_TRUE(run(engine_->stop_session()));
  EXPECT_FALSE(meeting_row(*store_, id));
  for (const UiCommand& c : sink_->commands()) EXPECT_FALSE(std::holds_alternative<ui::Navigate>(c));
}

bool has_alert(Engine& engine, const Notice& kind) {
  return std::ranges::any_of(engine.active_alerts(), [&kind](const Alert& a) { return a.kind == kind; });
}

// The ids of the closed lines the UI was shown.
std::set<std::string> closed_ids(const std::vector<store::Segment>& shown) {
  std::set<std::string> closed;
  for (const store::Segment& s : shown) {
    if (s.stability == Stability::final) closed.insert(s.id);
  }
  return closed;
}

std::set<std::string> stored_ids(store::Store& store, const std::string& id) {
  auto stored = store::load_segments(store, id);
  EXPECT_TRUE(stored);
  std::set<std::string> ids;
  for (const store::Segment& s : stored.value_or(std::vector<store::Segment>{})) {
    EXPECT_TRUE(ids.insert(s.id).second) << "stored twice: " << s.id;
  }
  return ids;
}

// The disk fills up mid-session: the user is told once, the stop still
// stops (its callers go on) and holds the meeting with the alert up, and
// the next start ends it with every line and takes the alert down.
TEST_F(EngineFixture, AMeetingAFullDiskHeldIsEndedByTheNextStartWithEveryLine) {
  make_engine(mock_config());
  ASSERT_TRUE(run(engine_->start_session(request())));
  const std::string id = only_meeting_id(*store_);
  advance(10s);
  limit_pages(*store_, true);
  advance(60s);
  const auto held_alerts = [&] {
    return std::ranges::count_if(sink_->of<Alert>(), [](const Alert& a) { return a.kind == Notice(notice::MeetingHeld{}); });
  };
  EXPECT_EQ(held_alerts(), 1);
  EXPECT_FALSE(has_alert(*engine_, Notice(notice::MeetingRecordFailed{"store.io"})));

  const auto stopped = run(engine_->stop_session());
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(snapshot().status, SessionStatus::idle);
  EXPECT_EQ(meeting_row(*store_, id)->status, "live");
  EXPECT_EQ(engine_->held_meetings(), std::vector<std::string>{id});
  EXPECT_TRUE(has_alert(*engine_, Notice(notice::MeetingHeld{})));  // told past the session's end
  for (const UiCommand& c : sink_->commands()) EXPECT_FALSE(std::holds_alternative<ui::Navigate>(c));
  const std::set<std::string> closed = closed_ids(sink_->of<store::Segment>());
  ASSERT_GE(closed.size(), 20u);

  limit_pages(*store_, false);
  ASSERT_TRUE(run(engine_->start_session(request(false))));
  const auto row = meeting_row(*store_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ended");
  EXPECT_GE(row->duration_ms, 70'000);
  EXPECT_EQ(stored_ids(*store_, id), closed);
  EXPECT_EQ(row->speaker_count, static_cast<std::int64_t>(store::count_speakers(*store::load_segments(*store_, id))));
  EXPECT_TRUE(engine_->held_meetings().empty());
  EXPECT_FALSE(has_alert(*engine_, Notice(notice::MeetingHeld{})));
}

// The program quits while the disk is still full: the held lines wait in
// the journal beside the database. A run that starts on a full disk keeps
// the meeting held (the recovery does not end it with the lines the store
// had); the first run with space ends it with every line and its real
// duration, and says so.
TEST_F(EngineFixture, AMeetingHeldAtQuitIsEndedByALaterRunWithEveryLineAndItsDuration) {
  EngineConfig config = mock_config();
  config.held_journal = folder_ / "held-meetings.journal";
  const auto quit = [&] {
    engine_->shutdown();
    clock_->advance(0ms);
    engine_.reset();
  };
  make_engine(config);
  ASSERT_TRUE(run(engine_->start_session(request())));
  const std::string id = only_meeting_id(*store_);
  advance(10s);
  limit_pages(*store_, true);
  advance(35s);
  ASSERT_TRUE(run(engine_->stop_session()));
  const std::set<std::string> closed = closed_ids(sink_->of<store::Segment>());
  ASSERT_GE(closed.size(), 15u);
  ASSERT_LT(stored_ids(*store_, id).size(), closed.size());
  quit();

  make_engine(config);  // the disk is still full
  EXPECT_EQ(meeting_row(*store_, id)->status, "live");
  EXPECT_EQ(engine_->held_meetings(), std::vector<std::string>{id});
  EXPECT_TRUE(has_alert(*engine_, Notice(notice::MeetingHeld{})));
  quit();

  // A run with space: the database opened afresh, as a new process does.
  store_ = store::Store::open(folder_ / "velmora.db").value();
  make_engine(config);
  const auto row = meeting_row(*store_, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ended");
  EXPECT_GE(row->duration_ms, 45'000);
  EXPECT_EQ(stored_ids(*store_, id), closed);
  EXPECT_TRUE(engine_->held_meetings().empty());
  EXPECT_TRUE(has_alert(*engine_, Notice(notice::HeldMeetingsSaved{1})));
  EXPECT_FALSE(has_alert(*engine_, Notice(notice::MeetingHeld{})));
  quit();

  // Nothing is held any more: a later run has nothing to say.
  make_engine(config);
  EXPECT_TRUE(engine_->active_alerts().empty());
}

// A held meeting the user deletes (or a sign-out wipes) goes with its lines:
// nothing of it is written later, and the journal lets it go.
TEST_F(EngineFixture, AHeldMeetingDeletedMeanwhileIsLetGo) {
  EngineConfig config = mock_config();
  config.held_journal = folder_ / "held-meetings.journal";
  make_engine(config);
  ASSERT_TRUE(run(engine_->start_session(request())));
  const std::string id = only_meeting_id(*store_);
  limit_pages(*store_, true);
  advance(30s);
  ASSERT_TRUE(run(engine_->stop_session()));
  ASSERT_EQ(engine_->held_meetings(), std::vector<std::string>{id});
  limit_pages(*store_, false);
  ASSERT_TRUE(store::delete_meeting(*store_, id));

  ASSERT_TRUE(run(engine_->start_session(request(false))));
  EXPECT_TRUE(engine_->held_meetings().empty());
  EXPECT_TRUE(stored_ids(*store_, id).empty());
  EXPECT_FALSE(meeting_row(*store_, id));
  ASSERT_TRUE(run(engine_->stop_session()));
  engine_->shutdown();
  clock_->advance(0ms);
  make_engine(config);
  EXPECT_TRUE(engine_->held_meetings().empty());
}

// A journal that no longer reads: the user hears that the held lines are
// lost, and the meeting is ended as a crash would leave it.
TEST_F(EngineFixture, AnUnreadableJournalIsReportedAndItsMeetingStillEnded) {
  EngineConfig config = mock_config();
  config.held_journal = folder_ / "held-meetings.journal";
  std::filesystem::create_directories(folder_);
  std::ofstream(*config.held_journal) << "VELMHELD but not a journal";
  store::LiveMeeting live{.id = "m-crashed", .title = "Zoom 会议", .app_name = "Zoom", .started_at = 1'000,
                          .languages = {}, .account_id = std::nullopt};
  ASSERT_TRUE(store::insert_live_meeting(*store_, live));
  ASSERT_TRUE(store_->lock()->exec("UPDATE meetings SET updated_at = 1000"));  // before the virtual clock's now
  make_engine(config);
  EXPECT_TRUE(has_alert(*engine_, Notice(notice::HeldMeetingsLost{})));
  EXPECT_EQ(meeting_row(*store_, "m-crashed")->status, "ended");
}

// Lines the store refuses for another reason than space (here its lines
// table is gone) are held just the same: the user is told once, the stop
// does not end the meeting without them, and they are written once the
// table is back.
TEST_F(EngineFixture, LinesABrokenStoreRefusesAreHeldAndWrittenOnceItIsMended) {
  make_engine(mock_config());
  ASSERT_TRUE(run(engine_->start_session(request())));
  const std::string id = only_meeting_id(*store_);
  advance(10s);
  ASSERT_TRUE(store_->lock()->exec("ALTER TABLE segments RENAME TO segments_away"));
  advance(30s);
  EXPECT_EQ(std::ranges::count_if(sink_->of<Alert>(),
                                  [](const Alert& a) { return a.kind == Notice(notice::MeetingHeld{}); }),
            1);
  ASSERT_TRUE(run(engine_->stop_session()));
  EXPECT_EQ(meeting_row(*store_, id)->status, "live");
  EXPECT_TRUE(has_alert(*engine_, Notice(notice::MeetingHeld{})));
  const std::set<std::string> closed = closed_ids(sink_->of<store::Segment>());

  ASSERT_TRUE(store_->lock()->exec("ALTER TABLE segments_away RENAME TO segments"));
  ASSERT_TRUE(run(engine_->start_session(request(false))));
  EXPECT_EQ(meeting_row(*store_, id)->status, "ended");
  EXPECT_EQ(stored_ids(*store_, id), closed);
  EXPECT_FALSE(has_alert(*engine_, Notice(notice::MeetingHeld{})));
}

}  // namespace
}  // namespace velm::engine::testing
