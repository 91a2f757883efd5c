// Starting a session: the meeting app, the providers of both sides, the
// audio graph, the meeting row and every task of the session, in that order.
#include <charconv>

#include "engine_state.h"
#include "glossary.h"
#include "live_segments.h"
#include "recorder.h"
#include "stream_task.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/uuid.h"
#include "velm/velm-audio/error.h"
#include "velm/velm-store/error.h"
#include "velm/velm-store/glossary.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine {

namespace {

CodedError from_audio(audio::AudioError error) {
  audio::AudioErrorReply reply = audio::audio_error_to_app_error(std::move(error));
  return {std::move(reply.code), std::move(reply.message)};
}

// "pid:<n>": an optional '+', at least one digit, nothing else, within 32 bits.
std::optional<std::uint32_t> pid_of(std::string_view bundle_id) {
  constexpr std::string_view kPrefix = "pid:";
  if (!bundle_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = bundle_id.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

std::optional<audio::MeetingApp> choose_app(const std::vector<audio::MeetingApp>& apps,
                                            const std::optional<std::string>& bundle_id) {
  const auto first = [&](auto pred) -> std::optional<audio::MeetingApp> {
    const auto it = std::ranges::find_if(apps, pred);
    return it == apps.end() ? std::nullopt : std::optional(*it);
  };
  if (bundle_id) return first([&](const audio::MeetingApp& a) { return a.bundle_id == *bundle_id; });
  if (auto app = first([](const audio::MeetingApp& a) { return a.in_call; })) return app;
  if (auto app = first([](const audio::MeetingApp& a) { return a.producing_audio; })) return app;
  return apps.empty() ? std::nullopt : std::optional(apps.front());
}

// The session runs unrecorded: the snapshot says so and the user is told,
// instead of showing a recorded session that saves nothing.
void record_unavailable(EngineState& s, const store::StoreError& error) {
  s.session.lock()->save_transcript = false;
  auto alerts = s.alerts.lock();
  raise_alert(s, *alerts, notice::MeetingRecordFailed{std::string(store::store_error_code(error))},
              AlertSeverity::warning);
}

audio::MeetingTarget target_of(const audio::MeetingApp& app) {
  if (app.bundle_id.starts_with("pid:") && app.pid) return {audio::MeetingTarget::Pid{*app.pid}};
  return {audio::MeetingTarget::BundleId{app.bundle_id}};
}

}  // namespace

runtime::Async<std::expected<std::vector<audio::MeetingApp>, CodedError>> Engine::detect_meeting_app() {
  std::shared_ptr<audio::AudioBackend> backend = state_->backend;
  auto job = [backend] { return backend->meeting_apps(); };
  auto scanned = co_await runtime::run_blocking(std::move(job));
  if (!scanned) co_return std::unexpected(CodedError{"internal", scanned.error().message});
  if (!*scanned) co_return std::unexpected(from_audio(std::move(scanned->error())));
  std::vector<audio::MeetingApp> apps = std::move(**scanned);
  *state_->last_meeting_apps.lock() = apps;
  co_return apps;
}

// The session's pipeline. A failure of the glossary, of the "them" providers
// or of the graph ends the start; nothing later does.
runtime::Async<std::expected<RunningSession, CodedError>> start_pipeline(std::shared_ptr<Engine> engine,
                                                                        StartSessionRequest request,
                                                                        audio::MeetingApp app,
                                                                        std::string meeting_id) {
  EngineState& s = engine->state();
  const Language mine = request.languages.mine;
  const Language theirs = request.languages.theirs;

  // 1. Glossary.
  auto all_terms = store::list_glossary_terms(*s.store, store::GlossaryQuery{});
  if (!all_terms) co_return std::unexpected(coded_error(std::move(all_terms.error())));
  std::vector<store::GlossaryTerm> session_terms = store::select_session_terms(*all_terms);
  TermPairs them_pairs = side_glossary_terms(session_terms, theirs, mine, std::nullopt);
  TermPairs me_pairs = side_glossary_terms(session_terms, mine, theirs, std::nullopt);

  // 2. "Them" candidates.
  auto them_candidates = select_provider(s, StreamSide::them, theirs, mine, false, !them_pairs.empty());
  if (them_candidates.empty()) {
    {
      auto alerts = s.alerts.lock();
      raise_alert(s, *alerts, notice::ProviderNotConfigured{}, AlertSeverity::error);
    }
    co_return std::unexpected(
        CodedError{"provider.not_configured", "no provider configured for this language pair"});
  }

  // 3-5. The audio graph, off the runtime's threads.
  const audio::MeetingTarget target = target_of(app);
  GainCells gains = make_gain_cells();
  std::shared_ptr<audio::AudioBackend> backend = s.backend;
  auto open = [target, backend, gains] { return audio_graph_open(target, backend, gains); };
  auto opened = co_await runtime::run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(CodedError{"internal", opened.error().message});
  if (!*opened) co_return std::unexpected(from_audio(std::move(opened->error())));
  AudioGraph graph = std::move(**opened);

  // 6. What the session can do with the graph it got.
  const bool listen = request.channels.listen && has_voice(mine);
  const SpeakMode speak = has_voice(theirs) ? request.channels.speak_mode : SpeakMode::off;
  if (graph.feed_error) {
    velm::log::warn(engine_log(), "virtual mic feed unavailable, speak channel disabled",
                    velm::log::kv("error", audio::audio_error_display(*graph.feed_error)),
                    velm::log::kv("feed_uid", std::string_view("io.velmora.desktop.feed")));
    if (speak != SpeakMode::off) {
      auto alerts = s.alerts.lock();
      raise_alert(s, *alerts, notice::DriverNotInstalled{}, AlertSeverity::warning);
    }
  }
  const bool speaking_possible = speak != SpeakMode::off && !graph.feed_error && !request.channels.mic_muted;

  // 7. The "them" mode's first value.
  const Settings settings = s.current_settings();
  auto [them_mode_tx, them_mode_rx] = runtime::watch(StreamMode{
      .run = request.channels.subtitles || listen || speaking_possible,
      .voice = has_voice(mine),
      .clone_voice = settings.listen_original_voice});

  // 8. The session's token, tasks and subtitle table (with the glossary
  // cells of both sides, which the session keeps).
  auto [them_glossary_tx, them_glossary_rx] = runtime::watch(std::move(them_pairs));
  auto [me_glossary_tx, me_glossary_rx] = runtime::watch(me_pairs);
  RunningSession session{
      .meeting_id = std::nullopt,
      .started = s.clock().now(),
      .stop = s.token.child(),
      .tasks = std::make_unique<runtime::TaskSet>(s.runtime),
      .graph = {},
      .glossary = std::make_shared<SessionGlossary>(),
      .them_glossary = std::move(them_glossary_tx),
      .me_glossary = std::move(me_glossary_tx),
      .speaker_labels = std::nullopt,
  };
  auto segments = std::make_shared<Guarded<LiveSegments>>(s.runtime.clock(), session_terms);

  // 9. The meeting row and its recorder.
  if (request.save_transcript) {
    store::LiveMeeting row{
        .id = meeting_id,
        .title = store::meeting_title(app.name, app.is_browser),
        .app_name = app.name,
        .started_at = s.unix_ms(),
        .languages = request.languages,
        .account_id = s.config.account_ids ? s.config.account_ids->signed_in_user_id() : std::nullopt,
    };
    auto inserted = store::insert_live_meeting(*s.store, row);
    if (inserted) {
      auto [recorder_tx, recorder_rx] = runtime::unbounded_channel<store::Segment>();
      segments->lock()->set_recorder(std::move(recorder_tx));
      session.tasks->spawn(segment_recorder(s.store, meeting_id, std::move(recorder_rx), session.stop));
      session.meeting_id = meeting_id;
    } else {
      velm::log::error(engine_log(), "failed to start the meeting record",
                       velm::log::kv("error", store::store_error_display(inserted.error())));
      record_unavailable(s, inserted.error());
    }
  }

  // 10. Shared records and channels of both sides.
  session.glossary->terms = session_terms;
  auto them_stats = std::make_shared<StreamStats>(StreamSide::them);
  auto me_stats = std::make_shared<StreamStats>(StreamSide::me);
  auto [state_tx, state_rx] = runtime::unbounded_channel<StreamStateUpdate>();

  // 11. Polishing, when it is on and an endpoint has a key.
  std::optional<runtime::Sender<PolishJob>> polish_tx;
  if (settings.polish_enabled) {
    if (auto client = choose_polish_client(settings, *s.credentials, s.config.llm_model, s.config.http)) {
      auto [tx, rx] = runtime::channel<PolishJob>(kPolishQueueCapacity);
      session.tasks->spawn(polish_task(std::move(*client), std::move(rx), segments, session.glossary, s.sink,
                                       session.stop));
      polish_tx = std::move(tx);
    }
  }

  // 12. Speaker labels, when a model is configured.
  std::optional<SpeakerLabelLink> label_link;
  if (s.config.voiceprint_model) {
    session.speaker_labels = start_speaker_labels(*s.config.voiceprint_model, segments, s.sink);
    if (session.speaker_labels) label_link = session.speaker_labels->link();
  }

  // 13. The "them" stream.
  session.tasks->spawn(stream_task(StreamContext{
      .side = StreamSide::them,
      .candidates = std::move(them_candidates),
      .target = mine,
      .source = theirs,
      .input = std::move(graph.them_capture),
      .output = std::move(graph.them_voice),
      .stats = them_stats,
      .segments = segments,
      .sink = s.sink,
      .state = state_tx,
      .glossary = std::move(them_glossary_rx),
      .mode = std::move(them_mode_rx),
      .stop = session.stop,
      .speaker_labels = std::move(label_link),
      .polish = polish_tx,
  }));

  // 14. The "me" stream, when some provider serves it.
  const bool voice_clone = settings.voice_clone_enabled && settings.voice_clone_consent_unix_ms.has_value();
  auto me_candidates = select_provider(s, StreamSide::me, mine, theirs, voice_clone, !me_pairs.empty());
  std::optional<runtime::WatchSender<StreamMode>> me_mode_sender;
  if (!me_candidates.empty()) {
    auto [me_mode_tx, me_mode_rx] = runtime::watch(
        StreamMode{.run = speaking_possible, .voice = speaking_possible, .clone_voice = voice_clone});
    me_mode_sender = std::move(me_mode_tx);
    session.tasks->spawn(stream_task(StreamContext{
        .side = StreamSide::me,
        .candidates = std::move(me_candidates),
        .target = theirs,
        .source = mine,
        .input = std::move(graph.me_capture),
        .output = std::move(graph.me_voice),
        .stats = me_stats,
        .segments = segments,
        .sink = s.sink,
        .state = state_tx,
        .glossary = std::move(me_glossary_rx),
        .mode = std::move(me_mode_rx),
        .stop = session.stop,
        .speaker_labels = std::nullopt,
        .polish = polish_tx,
    }));
  } else {
    velm::log::warn(engine_log(), "no provider for the me stream, my subtitles and speak are off");
  }
  state_tx = {};  // the stream tasks hold the only senders

  // 15. The watchers.
  session.tasks->spawn(voice_io_watch(std::move(graph.voice_io_reply), engine, them_stats, session.stop));
  session.tasks->spawn(session_monitor(engine, std::move(state_rx), graph.handles.meeting_stats, session.stop));

  // 16. What the controls and the monitor reach while the session runs.
  auto live = std::make_shared<LiveAudio>(LiveAudio{
      .gains = graph.handles.gains,
      .them_stats = them_stats,
      .me_stats = me_stats,
      .segments = segments,
      .them_mode = std::make_shared<runtime::WatchSender<StreamMode>>(std::move(them_mode_tx)),
      .meeting_stream = graph.handles.meeting_stream,
      .voice_io_slot = graph.handles.voice_io_slot,
      .feed_stream = graph.handles.feed_stream,
      .me_mode = me_mode_sender ? std::make_shared<runtime::WatchSender<StreamMode>>(std::move(*me_mode_sender))
                                : nullptr,
      .feed_open = graph.handles.feed_stream != nullptr,
  });
  *s.live_audio.lock() = std::move(live);

  // 17.
  session.graph = std::move(graph.handles);
  session.started = s.clock().now();
  co_return session;
}

runtime::Async<std::expected<SessionView, CodedError>> Engine::start_session(StartSessionRequest request) {
  EngineState& s = *state_;
  auto slot = co_await s.session_slot.lock();
  if (slot->has_value()) co_return std::unexpected(CodedError{"session.already_running", "a session is already running"});

  // The meeting app: a process id needs no scan.
  std::optional<audio::MeetingApp> app;
  if (request.meeting_bundle_id) {
    if (const auto pid = pid_of(*request.meeting_bundle_id)) {
      app = audio::MeetingApp{.bundle_id = "pid:" + std::to_string(*pid),
                              .name = "pid " + std::to_string(*pid),
                              .pid = *pid,
                              .in_call = true,
                              .call_started_at_unix_ms = std::nullopt,
                              .is_browser = false,
                              .producing_audio = false};
    }
  }
  if (!app) {
    auto scanned = co_await detect_meeting_app();
    app = choose_app(scanned.value_or(std::vector<audio::MeetingApp>{}), request.meeting_bundle_id);
  }
  if (!app) co_return std::unexpected(CodedError{"session.no_meeting", "no meeting app detected"});

  {
    auto flags = s.overlay.lock();
    flags->shown_by_user = false;
    flags->hidden_by_user = false;
  }
  {
    auto session = s.session.lock();
    session->status = SessionStatus::starting;
    session->meeting = *app;
    session->languages = request.languages;
    session->channels = request.channels;
    session->channels.push_to_talk_pressed = false;
    session->save_transcript = request.save_transcript;
    session->last_error.reset();
    session->them = StreamState{StreamSide::them, StreamStatus::connecting, std::nullopt, std::nullopt};
    session->me = StreamState{StreamSide::me, StreamStatus::off, std::nullopt, std::nullopt};
  }
  s.emit_snapshot();

  std::string meeting_id = new_uuid_v7_string();
  auto pipeline = co_await start_pipeline(shared_from_this(), std::move(request), *app, std::move(meeting_id));
  if (!pipeline) {
    {
      auto session = s.session.lock();
      session->status = SessionStatus::idle;
      session->last_error = pipeline.error();
      session->them.status = StreamStatus::off;
    }
    s.emit_snapshot();
    co_return std::unexpected(pipeline.error());
  }
  *slot = std::move(*pipeline);
  {
    auto session = s.session.lock();
    session->status = SessionStatus::live;
    session->started_at_unix_ms = s.unix_ms();
  }
  { auto release = std::move(slot); }
  apply_channels(s);
  s.emit_snapshot();
  recompute_overlay_visible(s);
  co_return session_view();
}

}  // namespace velm::engine
