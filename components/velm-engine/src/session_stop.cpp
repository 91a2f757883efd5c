// Stopping a session: its tasks end first, then its audio closes, then its
// closed lines, the meeting row and the glossary hits are written, and the
// engine returns to idle. Once a session ran, the stop always ends it; a
// meeting the store would not take is held (see session_stop.h), and the
// stop fails only for a meeting whose row is gone.
#include "session_stop.h"

#include "common.h"
#include "engine_parts.h"
#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/error.h"
#include "velm/velm-store/glossary.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine {

namespace {

void warn_store(std::string_view message, const store::StoreError& error) {
  velm::log::warn(engine_log(), message, velm::log::kv("error", store::store_error_display(error)));
}

// Stops the device streams. Stopping joins the devices' workers.
void close_audio(const GraphHandles& graph) {
  close_voice_io(*graph.voice_io_slot);
  for (const SharedStream* stream : {&graph.meeting_stream, &graph.feed_stream}) {
    if (!*stream) continue;
    std::unique_ptr<audio::AudioStream> taken = std::move(*(*stream)->lock());
    taken.reset();
  }
}

// A meeting deleted while it was held (by the user, or by a sign-out that
// wipes the local data) has no row to take its lines: they go with it.
std::expected<void, store::StoreError> require_row(store::Store& meeting_store, const std::string& id) {
  auto conn = meeting_store.lock();
  auto statement = conn->prepare("SELECT 1 FROM meetings WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(id);
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(store::StoreError::not_found("meeting " + id));
  return {};
}

// Writes the lines the store does not hold yet, then ends the meeting. The
// first line the store refuses ends it there, so the lines keep their order
// and the rest waits for a later try.
std::expected<void, store::StoreError> write_and_end(store::Store& meeting_store, UnendedMeeting& meeting) {
  if (auto row = require_row(meeting_store, meeting.id); !row) return row;
  for (; meeting.stored < meeting.closed.size(); ++meeting.stored) {
    auto written = store::upsert_segment(meeting_store, meeting.id, meeting.closed[meeting.stored]);
    if (!written) return written;
  }
  const std::uint32_t speakers = store::count_speakers(meeting.closed);
  return store::end_meeting(meeting_store, meeting.id, meeting.duration_ms, speakers, meeting.ended_at);
}

std::expected<void, store::StoreError> end_meeting_record(store::Store& meeting_store, UnendedMeeting& meeting) {
  auto ended = write_and_end(meeting_store, meeting);
  if (!ended) {
    velm::log::error(engine_log(), "failed to end the meeting record", velm::log::kv("meeting", meeting.id),
                     velm::log::kv("error", store::store_error_display(ended.error())));
  }
  return ended;
}

// A meeting whose row is gone has nowhere to go; any other failure may pass.
bool worth_holding(const store::StoreError& error) { return error.kind != store::StoreError::Kind::not_found; }

void add_glossary_hits(store::Store& meeting_store, const std::vector<store::Segment>& closed) {
  if (auto counted = store::record_glossary_hits(meeting_store, closed); !counted) {
    warn_store("failed to record glossary hits", counted.error());
  }
}

// Writes the session's closed lines and ends (or drops) its meeting row,
// then shows its ended page unless the session restarts. A meeting the
// store did not take is held; the stop still succeeds and the meeting-held
// alert says so.
std::expected<void, store::StoreError> record_meeting(store::Store& meeting_store, EngineSink& sink,
                                                      HeldMeetings& held, const runtime::Clock& clock,
                                                      const std::string& meeting_id, const LiveAudio& live,
                                                      runtime::TimePoint started, Restart restart) {
  std::vector<store::Segment> closed = live.segments->lock()->closed();
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  if (closed.empty()) {
    if (auto dropped = store::delete_meeting(meeting_store, meeting_id); !dropped) {
      warn_store("failed to drop an empty meeting", dropped.error());
    }
    return {};
  }
  UnendedMeeting meeting{.id = meeting_id,
                         .closed = std::move(closed),
                         .stored = 0,
                         .duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)),
                         .ended_at = unix_ms(clock)};
  if (auto ended = end_meeting_record(meeting_store, meeting); !ended) {
    if (!worth_holding(ended.error())) return ended;
    held.hold(std::move(meeting));
    return ended;
  }
  if (restart == Restart::no) sink.emit(UiCommand(ui::Navigate{"/meetings/" + meeting_id + "/ended"}));
  add_glossary_hits(meeting_store, meeting.closed);
  return {};
}

// What the stop works with.
struct StopParts {
  SessionSlot& slot;
  SessionCell& session;
  LiveAudioCell& live;
  SettingsCell& settings;
  AlertBoard& alerts;
  HeldMeetings& held;
  store::Store& store;
  EngineSink& sink;
  runtime::Clock& clock;
  Restart restart;
};

// Ends every task of the session, however long that takes.
runtime::Async<void> end_tasks(RunningSession& session) {
  session.stop.cancel();
  for (;;) {
    std::optional<runtime::TaskExit> ended = co_await session.tasks->join_next();
    if (!ended) break;
  }
  // The stream tasks are gone, so the label thread's channel is closed: it
  // drains what is queued and ends; what it decided reaches the table first.
  // The job owns the labels: see the audio close in stop_session.
  if (std::optional<SpeakerLabels> labels = std::exchange(session.speaker_labels, std::nullopt)) {
    auto join = [labels = std::move(*labels)]() mutable { labels.join(kSpeakerLabelsJoinBound); };
    co_await runtime::run_blocking(std::move(join));
  }
}

runtime::Async<EngineResult> stop_session(StopParts p) {
  std::optional<RunningSession> session;
  {
    auto slot = co_await p.slot.lock();
    session = std::exchange(*slot, std::nullopt);
  }
  if (!session) co_return std::unexpected(CodedError{"session.not_running", "no session running"});

  p.session.update([](SessionSnapshot& s) { s.status = SessionStatus::stopping; });
  p.session.publish();

  co_await end_tasks(*session);
  std::shared_ptr<LiveAudio> live = p.live.take();
  {
    // On the blocking pool: the device workers it joins may sleep on the
    // program's clock, and joining them with `join_thread` lends them the
    // job's hold on virtual time, so their next tick can still come.
    // The job works on its own copy of the handles (shared pointers): a
    // stop aborted meanwhile (a quit past its limit) stops waiting and
    // frees this frame, while the job goes on closing the devices.
    auto close = [graph = session->graph] { close_audio(graph); };
    (void)co_await runtime::run_blocking(std::move(close));
  }
  std::expected<void, store::StoreError> recorded;
  if (session->meeting_id && live) {
    recorded = record_meeting(p.store, p.sink, p.held, p.clock, *session->meeting_id, *live, session->started,
                              p.restart);
  }
  // A store that took this meeting takes the ones earlier stops held.
  if (recorded) (void)p.held.end_all(p.store);

  const SessionSnapshot idle = idle_snapshot(p.settings.current());
  p.session.update([&idle](SessionSnapshot& s) { s = idle; });
  p.alerts.clear_all();
  p.session.publish();
  p.sink.emit(UiCommand(ui::SetOverlayVisible{false}));
  // The session has ended either way, so its callers (a sign-out, a restart)
  // go on; a held meeting is told by its alert, which outlives the session.
  if (!recorded && !worth_holding(recorded.error())) co_return std::unexpected(coded_error(std::move(recorded.error())));
  if (!recorded || !p.held.empty()) raise_meeting_held(p.alerts);
  co_return EngineResult{};
}

}  // namespace

runtime::Async<EngineResult> Engine::stop_session(Restart restart) {
  const std::shared_ptr<EngineParts> p = parts_;  // the parts outlive the stop
  co_return co_await velm::engine::stop_session(
      StopParts{p->slot, p->session, p->live, p->settings, p->alerts, p->held, *p->store, *p->sink,
                *p->runtime.clock(), restart});
}

HeldMeetings::HeldMeetings(std::optional<std::filesystem::path> journal) {
  if (journal) state_.lock()->journal.emplace(std::move(*journal));
}

std::expected<void, std::string> HeldMeetings::load() {
  auto state = state_.lock();
  if (!state->journal) return {};
  if (auto reserved = state->journal->reserve(); !reserved) {
    velm::log::warn(engine_log(), "failed to reserve the held-meetings journal", velm::log::kv("error", reserved.error()));
  }
  auto loaded = state->journal->load();
  if (!loaded) return std::unexpected(loaded.error());
  for (UnendedMeeting& meeting : *loaded) state->meetings.push_back(std::move(meeting));
  return {};
}

void HeldMeetings::hold(UnendedMeeting meeting) {
  auto state = state_.lock();
  state->meetings.push_back(std::move(meeting));
  keep(*state);
}

std::size_t HeldMeetings::end_all(store::Store& meeting_store) {
  // The lock is held across the writes, so the journal never lacks a
  // meeting that is still held.
  auto state = state_.lock();
  const std::size_t before = state->meetings.size();
  bool refusing = false;  // a store that refuses every write refuses the next meeting too
  std::erase_if(state->meetings, [&meeting_store, &refusing](UnendedMeeting& meeting) {
    if (refusing) return false;
    auto ended = end_meeting_record(meeting_store, meeting);
    if (ended) add_glossary_hits(meeting_store, meeting.closed);
    refusing = !ended && store::store_refuses_writes(ended.error());
    return ended || !worth_holding(ended.error());
  });
  const std::size_t ended = before - state->meetings.size();
  if (ended > 0) keep(*state);
  return ended;
}

bool HeldMeetings::empty() { return state_.lock()->meetings.empty(); }

std::vector<std::string> HeldMeetings::ids() {
  auto state = state_.lock();
  std::vector<std::string> ids;
  for (const UnendedMeeting& meeting : state->meetings) ids.push_back(meeting.id);
  return ids;
}

void HeldMeetings::keep(State& state) {
  if (!state.journal) return;
  if (auto kept = state.journal->store(state.meetings); !kept) {
    velm::log::error(engine_log(), "failed to keep held meetings in the journal", velm::log::kv("error", kept.error()));
  }
}

void raise_meeting_held(AlertBoard& alerts) { alerts.raise(notice::MeetingHeld{}, AlertSeverity::warning); }

void clear_meeting_held(AlertBoard& alerts) {
  alerts.clear_where([](const Notice& n) { return std::holds_alternative<notice::MeetingHeld>(n); });
}

}  // namespace velm::engine
