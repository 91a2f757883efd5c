// Stopping a session: its tasks end first, then its audio closes, then its
// closed lines, the meeting row and the glossary hits are written, and the
// engine returns to idle. Once a session ran, the stop always succeeds.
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
void close_audio(GraphHandles& graph) {
  close_voice_io(*graph.voice_io_slot);
  for (SharedStream* stream : {&graph.meeting_stream, &graph.feed_stream}) {
    if (!*stream) continue;
    std::unique_ptr<audio::AudioStream> taken = std::move(*(*stream)->lock());
    taken.reset();
  }
}

// Writes the session's closed lines and ends (or drops) its meeting row.
void record_meeting(store::Store& meeting_store, EngineSink& sink, const runtime::Clock& clock,
                    const std::string& meeting_id, const LiveAudio& live, runtime::TimePoint started) {
  const std::vector<store::Segment> closed = live.segments->lock()->closed();
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  const std::uint64_t duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (closed.empty()) {
    if (auto dropped = store::delete_meeting(meeting_store, meeting_id); !dropped) {
      warn_store("failed to drop an empty meeting", dropped.error());
    }
    return;
  }
  for (const store::Segment& segment : closed) {
    if (auto written = store::upsert_segment(meeting_store, meeting_id, segment); !written) {
      warn_store("failed to record segment", written.error());
    }
  }
  const std::uint32_t speakers = store::count_speakers(closed);
  if (auto ended = store::end_meeting(meeting_store, meeting_id, duration_ms, speakers, unix_ms(clock)); !ended) {
    velm::log::error(engine_log(), "failed to end the meeting record",
                     velm::log::kv("error", store::store_error_display(ended.error())));
    return;
  }
  sink.emit(UiCommand(ui::Navigate{"/meetings/" + meeting_id + "/ended"}));
  if (auto counted = store::record_glossary_hits(meeting_store, closed); !counted) {
    warn_store("failed to record glossary hits", counted.error());
  }
}

// What the stop works with.
struct StopParts {
  SessionSlot& slot;
  SessionCell& session;
  LiveAudioCell& live;
  SettingsCell& settings;
  AlertBoard& alerts;
  store::Store& store;
  EngineSink& sink;
  runtime::Clock& clock;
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
  if (session.speaker_labels) {
    SpeakerLabels& labels = *session.speaker_labels;
    auto join = [&labels] { labels.join(kSpeakerLabelsJoinBound); };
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
    GraphHandles& graph = session->graph;
    auto close = [&graph] { close_audio(graph); };
    (void)co_await runtime::run_blocking(std::move(close));
  }
  if (session->meeting_id && live) {
    record_meeting(p.store, p.sink, p.clock, *session->meeting_id, *live, session->started);
  }

  const SessionSnapshot idle = idle_snapshot(p.settings.current());
  p.session.update([&idle](SessionSnapshot& s) { s = idle; });
  p.alerts.clear_all();
  p.session.publish();
  p.sink.emit(UiCommand(ui::SetOverlayVisible{false}));
  co_return EngineResult{};
}

}  // namespace

runtime::Async<EngineResult> Engine::stop_session() {
  const std::shared_ptr<EngineParts> p = parts_;  // the parts outlive the stop
  co_return co_await velm::engine::stop_session(
      StopParts{p->slot, p->session, p->live, p->settings, p->alerts, *p->store, *p->sink, *p->runtime.clock()});
}

}  // namespace velm::engine
