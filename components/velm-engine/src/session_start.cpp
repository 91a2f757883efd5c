// Starting a session: the meeting app, the providers of both sides, the
// audio graph, the meeting row and every task of the session, in that order.
#include <charconv>

#include "common.h"
#include "engine_parts.h"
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

// Gives audio failures the same code and message form as the other start errors.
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
  // One plus sign is already gone, so "pid:++5" still begins with one and is refused here, as are
  // "pid:-5" and a bare "pid:".
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // For "pid:12a" the parse succeeds with 12 and stops before the letter, so only the end check
  // catches it; "pid:4294967296" is one too large and is caught by the error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

// A requested id must match exactly and never falls back to another app. Without one, an app in a
// call wins over one producing audio, which wins over the first of the list; among equals the
// scan's order decides.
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

// An id with the "pid:" prefix is not a bundle id, so the process itself becomes the target. Other
// apps are targeted by bundle id even when their pid is known.
audio::MeetingTarget target_of(const audio::MeetingApp& app) {
  if (app.bundle_id.starts_with("pid:") && app.pid) return {audio::MeetingTarget::Pid{*app.pid}};
  return {audio::MeetingTarget::BundleId{app.bundle_id}};
}

using Candidates = std::vector<std::shared_ptr<providers::Provider>>;

// Scans on a blocking thread and remembers the result in last_apps, which keeps its earlier list
// when the scan fails.
runtime::Async<std::expected<std::vector<audio::MeetingApp>, CodedError>> detect_meeting_app(
    std::shared_ptr<audio::AudioBackend> backend, MeetingApps& last_apps) {
  auto job = [backend] { return backend->meeting_apps(); };
  auto scanned = co_await runtime::run_blocking(std::move(job));
  // The outer error means the job itself did not complete; the inner one below is the backend's
  // answer.
  if (!scanned) co_return std::unexpected(CodedError{"internal", scanned.error().message});
  if (!*scanned) co_return std::unexpected(from_audio(std::move(scanned->error())));
  std::vector<audio::MeetingApp> apps = std::move(**scanned);
  *last_apps.lock() = apps;
  co_return apps;
}

// The meeting app of a request: a process id needs no scan.
runtime::Async<std::optional<audio::MeetingApp>> find_meeting_app(const std::optional<std::string>& bundle_id,
                                                                  std::shared_ptr<audio::AudioBackend> backend,
                                                                  MeetingApps& last_apps) {
  if (bundle_id) {
    if (const auto pid = pid_of(*bundle_id)) {
      // The id is rebuilt from the parsed number, so "pid:+0042" becomes "pid:42", and target_of
      // later turns it into a process target. The app is assumed to be in a call, since nothing
      // was scanned to tell.
      co_return audio::MeetingApp{.bundle_id = "pid:" + std::to_string(*pid),
                                  .name = "pid " + std::to_string(*pid),
                                  .pid = *pid,
                                  .in_call = true,
                                  .call_started_at_unix_ms = std::nullopt,
                                  .is_browser = false,
                                  .producing_audio = false};
    }
  }
  auto scanned = co_await detect_meeting_app(std::move(backend), last_apps);
  // A failed scan counts as an empty list here, so the start then reports that no meeting app was
  // detected.
  co_return choose_app(scanned.value_or(std::vector<audio::MeetingApp>{}), bundle_id);
}

// A session's pipeline, built in the order of its steps. A failure of the
// glossary, of the "them" providers or of the graph ends the start; nothing
// later does.
class SessionBuilder {
 public:
  // The settings are copied once, so a change made while the start is under way cannot give its
  // steps different values.
  SessionBuilder(std::shared_ptr<EngineParts> parts, StartSessionRequest request, audio::MeetingApp app)
      : parts_(std::move(parts)), p_(*parts_), request_(std::move(request)), app_(std::move(app)),
        settings_(p_.settings.current()) {}

  // The three steps that can fail come before the first task is spawned and before the meeting row
  // is written, so an early return leaves neither behind.
  runtime::Async<std::expected<RunningSession, CodedError>> build(std::string meeting_id) {
    if (auto loaded = load_glossary(); !loaded) co_return std::unexpected(std::move(loaded.error()));
    auto them = them_candidates();
    if (!them) co_return std::unexpected(std::move(them.error()));
    auto opened = co_await open_graph();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    AudioGraph graph = std::move(*opened);
    const bool speaking = speaking_possible(graph);
    // Each watch starts with its current value, so a stream has a mode and a glossary from its
    // first read. The glossary senders go to the session and the mode senders to the live audio,
    // where later changes are made.
    auto [them_mode_tx, them_mode_rx] = runtime::watch(first_them_mode(speaking));
    auto [them_glossary_tx, them_glossary_rx] = runtime::watch(them_pairs_);
    auto [me_glossary_tx, me_glossary_rx] = runtime::watch(me_pairs_);
    open_session(std::move(them_glossary_tx), std::move(me_glossary_tx));
    if (request_.save_transcript) start_recording(std::move(meeting_id));
    // Polishing and labels are set up before the streams because a stream's context takes
    // polish_tx_ and label_link_ as they are when it is spawned; one set later would not reach it.
    start_polish();
    start_labels();
    spawn_stream(StreamSide::them, std::move(*them), graph.them_capture, graph.them_voice,
                 std::move(them_glossary_rx), std::move(them_mode_rx), std::move(label_link_));
    auto me_mode = spawn_me_stream(graph, speaking, std::move(me_glossary_rx));
    // With this sender gone, the monitor's channel can close as soon as the streams have ended.
    state_tx_ = {};  // the stream tasks hold the only senders
    spawn_watchers(graph);
    publish_live(graph.handles, std::move(them_mode_tx), std::move(me_mode));
    // The handles are moved last, because the watchers and the live audio have just read them.
    session_->graph = std::move(graph.handles);
    // Replaces the time taken in open_session with the moment the pipeline is complete.
    session_->started = p_.runtime.clock()->now();
    co_return std::move(*session_);
  }

 private:
  Language mine() const { return request_.languages.mine; }
  Language theirs() const { return request_.languages.theirs; }

  // 1. The glossary of the session and of each side.
  std::expected<void, CodedError> load_glossary() {
    // This has to run before the providers are chosen, because whether a side's pairs are empty is
    // one of the inputs of select. Both sides filter the same session terms, with source and
    // target swapped.
    auto all_terms = store::list_glossary_terms(*p_.store, store::GlossaryQuery{});
    if (!all_terms) return std::unexpected(coded_error(std::move(all_terms.error())));
    terms_ = store::select_session_terms(*all_terms);
    them_pairs_ = side_glossary_terms(terms_, theirs(), mine(), std::nullopt);
    me_pairs_ = side_glossary_terms(terms_, mine(), theirs(), std::nullopt);
    return {};
  }

  // 2. The "them" candidates; none fails the start with an alert.
  std::expected<Candidates, CodedError> them_candidates() {
    // Cloning is passed as false, and select weighs cloning and terms only for the "me" side, so
    // these candidates follow the order of the region alone.
    Candidates candidates =
        p_.providers.select(settings_.region, StreamSide::them, theirs(), mine(), false, !them_pairs_.empty());
    if (!candidates.empty()) return candidates;
    p_.alerts.raise(notice::ProviderNotConfigured{}, AlertSeverity::error);
    return std::unexpected(CodedError{"provider.not_configured", "no provider configured for this language pair"});
  }

  // 3-5. The audio graph, off the runtime's threads.
  runtime::Async<std::expected<AudioGraph, CodedError>> open_graph() {
    const audio::MeetingTarget target = target_of(app_);
    GainCells gains = make_gain_cells();
    std::shared_ptr<audio::AudioBackend> backend = p_.backend;
    // The lambda captures what it needs by value and leaves out this, so the blocking thread never
    // reads the builder's members.
    auto open = [target, backend, gains, openers = share(parts_, &EngineParts::voice_io_openers)] {
      return audio_graph_open(target, backend, gains, *openers);
    };
    auto opened = co_await runtime::run_blocking(std::move(open));
    // As in the scan, the outer error is the job's own and the inner one comes from opening the
    // audio.
    if (!opened) co_return std::unexpected(CodedError{"internal", opened.error().message});
    if (!*opened) co_return std::unexpected(from_audio(std::move(opened->error())));
    co_return std::move(**opened);
  }

  // 6. Whether the session can speak with the graph it got.
  bool speaking_possible(const AudioGraph& graph) {
    // My speech is translated into their language, so without a voice for it the speak mode counts
    // as off, whatever the request asks.
    const SpeakMode speak = has_voice(theirs()) ? request_.channels.speak_mode : SpeakMode::off;
    if (graph.feed_error) {
      velm::log::warn(engine_log(), "virtual mic feed unavailable, speak channel disabled",
                      velm::log::kv("error", audio::audio_error_display(*graph.feed_error)),
                      velm::log::kv("feed_uid", std::string_view("io.velmora.desktop.feed")));
      // Only a user who wanted to speak is told; otherwise the missing feed is just logged.
      if (speak != SpeakMode::off) p_.alerts.raise(notice::DriverNotInstalled{}, AlertSeverity::warning);
    }
    // A muted microphone gives false even with the feed open and speaking chosen. The "me" stream
    // is still spawned then, with its run flag off.
    return speak != SpeakMode::off && !graph.feed_error && !request_.channels.mic_muted;
  }

  // 7. The "them" mode's first value.
  StreamMode first_them_mode(bool speaking) const {
    // Listening needs a voice in my language. With subtitles and listening both off, a session
    // that can speak still runs this stream. The voice flag only says that such a voice exists, so
    // it stays true for a session that shows subtitles alone.
    const bool listen = request_.channels.listen && has_voice(mine());
    return StreamMode{.run = request_.channels.subtitles || listen || speaking,
                      .voice = has_voice(mine()),
                      .clone_voice = settings_.listen_original_voice};
  }

  // 8. The session's token, tasks and subtitle table (with the glossary
  // cells of both sides, which the session keeps), and the records and
  // channels both sides share.
  void open_session(runtime::WatchSender<TermPairs> them_glossary, runtime::WatchSender<TermPairs> me_glossary) {
    // The later steps spawn into this session and read its token, so none of them may run before
    // it exists. The meeting id stays empty until start_recording has both a row and a recorder.
    session_.emplace(RunningSession{
        .meeting_id = std::nullopt,
        .started = p_.runtime.clock()->now(),
        .stop = p_.token.child(),
        .tasks = std::make_unique<runtime::TaskSet>(p_.runtime),
        .graph = {},
        .glossary = std::make_shared<SessionGlossary>(),
        .them_glossary = std::move(them_glossary),
        .me_glossary = std::move(me_glossary),
        .speaker_labels = std::nullopt,
    });
    // Polish requests read their terms from this cell, while the hits in a polished line are
    // looked up in the table's terms, so both begin with the same list.
    session_->glossary->terms = terms_;
    segments_ = std::make_shared<Guarded<LiveSegments>>(p_.runtime.clock(), terms_);
    auto [state_tx, state_rx] = runtime::unbounded_channel<StreamStateUpdate>();
    state_tx_ = std::move(state_tx);
    state_rx_ = std::move(state_rx);
  }

  // 9. The meeting row and its recorder. Without a row the session runs
  // unrecorded: the snapshot says so and the user is told, instead of
  // showing a recorded session that saves nothing.
  void start_recording(std::string meeting_id) {
    // The row goes in before the recorder starts, because the recorder writes its lines under this
    // meeting id.
    store::LiveMeeting row{
        .id = meeting_id,
        .title = store::meeting_title(app_.name, app_.is_browser),
        .app_name = app_.name,
        .started_at = unix_ms(*p_.runtime.clock()),
        .languages = request_.languages,
        .account_id = p_.config.account_ids ? p_.config.account_ids->signed_in_user_id() : std::nullopt,
    };
    auto inserted = store::insert_live_meeting(*p_.store, row);
    if (!inserted) {
      velm::log::error(engine_log(), "failed to start the meeting record",
                       velm::log::kv("error", store::store_error_display(inserted.error())));
      // show_starting copied the flag from the request, so it is corrected here. An update emits
      // nothing by itself; the interface learns of it when start_session publishes.
      p_.session.update([](SessionSnapshot& s) { s.save_transcript = false; });
      p_.alerts.raise(notice::MeetingRecordFailed{std::string(store::store_error_code(inserted.error()))},
                      AlertSeverity::warning);
      return;
    }
    // Lines are sent to the recorder while the segment table is locked, so the channel has no
    // limit: a sender waiting for room would hold up everyone who needs the table.
    auto [recorder_tx, recorder_rx] = runtime::unbounded_channel<store::Segment>();
    segments_->lock()->set_recorder(std::move(recorder_tx));
    session_->tasks->spawn(segment_recorder(p_.store, meeting_id, std::move(recorder_rx), session_->stop,
                                            share(parts_, &EngineParts::alerts), share(parts_, &EngineParts::held)));
    // The task got its own copy of the id above, so it can be moved now. An id in the session
    // means that the row exists and a recorder is running.
    session_->meeting_id = std::move(meeting_id);
  }

  // 11. Polishing, when it is on and an endpoint has a key.
  void start_polish() {
    if (!settings_.polish_enabled) return;
    auto client = choose_polish_client(settings_, *p_.credentials, p_.config.llm_model, p_.config.http);
    // Having no usable endpoint is no error: polish_tx_ stays empty and the streams run without a
    // polish queue.
    if (!client) return;
    auto [tx, rx] = runtime::channel<PolishJob>(kPolishQueueCapacity);
    session_->tasks->spawn(
        polish_task(std::move(*client), std::move(rx), segments_, session_->glossary, p_.sink, session_->stop));
    // Stored only after the task is spawned, so a stream that gets a sender also has a receiver at
    // the other end.
    polish_tx_ = std::move(tx);
  }

  // 12. Speaker labels, when a model is configured.
  void start_labels() {
    if (!p_.config.voiceprint_model) return;
    // An opener given in the configuration takes the place of the real labeler's.
    LabelerOpener open = p_.config.open_labeler ? p_.config.open_labeler : LabelerOpener(speaker::SpeakerLabeler::open);
    session_->speaker_labels = start_speaker_labels(*p_.config.voiceprint_model, segments_, p_.sink, std::move(open));
    // When labelling could not be started the link stays empty, and the "them" stream runs without
    // labels.
    if (session_->speaker_labels) label_link_ = session_->speaker_labels->link();
  }

  // 13-14. One side's stream task.
  void spawn_stream(StreamSide side, Candidates candidates, audio::RingConsumer& input, audio::RingProducer& output,
                    runtime::WatchReceiver<TermPairs> glossary, runtime::WatchReceiver<StreamMode> mode,
                    std::optional<SpeakerLabelLink> labels) {
    // With English as theirs and German as mine, the "them" stream translates English to German
    // and the "me" stream German to English.
    const bool them = side == StreamSide::them;
    // The audio rings are moved out of the graph, so each has one owner and a side can be spawned
    // once. The statistics, the table and the stop token are shared with the rest of the session.
    session_->tasks->spawn(stream_task(StreamContext{
        .side = side,
        .candidates = std::move(candidates),
        .target = them ? mine() : theirs(),
        .source = them ? theirs() : mine(),
        .input = std::move(input),
        .output = std::move(output),
        .stats = them ? them_stats_ : me_stats_,
        .segments = segments_,
        .sink = p_.sink,
        .state = state_tx_,
        .glossary = std::move(glossary),
        .mode = std::move(mode),
        .stop = session_->stop,
        .speaker_labels = std::move(labels),
        .polish = polish_tx_,
    }));
  }

  // 14. The "me" stream, when some provider serves it; its mode's sender.
  std::optional<runtime::WatchSender<StreamMode>> spawn_me_stream(AudioGraph& graph, bool speaking,
                                                                 runtime::WatchReceiver<TermPairs> glossary) {
    // Cloning needs the setting and a stored consent time; either one alone leaves it off. The
    // result steers both the order of the providers and the stream's mode.
    const bool voice_clone = settings_.voice_clone_enabled && settings_.voice_clone_consent_unix_ms.has_value();
    Candidates candidates =
        p_.providers.select(settings_.region, StreamSide::me, mine(), theirs(), voice_clone, !me_pairs_.empty());
    // Unlike on the "them" side, this does not end the start: the session goes on with their
    // stream alone, and the missing sender becomes a null me_mode in the live audio.
    if (candidates.empty()) {
      velm::log::warn(engine_log(), "no provider for the me stream, my subtitles and speak are off");
      return std::nullopt;
    }
    // While speaking is not possible the stream begins with run and voice off, and the returned
    // sender is the means to switch them on later.
    auto [mode_tx, mode_rx] =
        runtime::watch(StreamMode{.run = speaking, .voice = speaking, .clone_voice = voice_clone});
    spawn_stream(StreamSide::me, std::move(candidates), graph.me_capture, graph.me_voice, std::move(glossary),
                 std::move(mode_rx), std::nullopt);
    return std::move(mode_tx);
  }

  // 15. The watchers.
  void spawn_watchers(AudioGraph& graph) {
    // The watchers outlive this builder, which ends with start_session, so they are handed shared
    // parts and moved values, never a reference to the builder.
    session_->tasks->spawn(voice_io_watch(std::move(graph.voice_io_reply), share(parts_, &EngineParts::alerts),
                                         them_stats_, session_->stop));
    MonitorParts monitor{
        .session = share(parts_, &EngineParts::session),
        .live = share(parts_, &EngineParts::live),
        .settings = share(parts_, &EngineParts::settings),
        .alerts = share(parts_, &EngineParts::alerts),
        .backend = p_.backend,
        .sink = p_.sink,
        .clock = p_.runtime.clock(),
    };
    // The only receiver of the stream states moves into the monitor, so no other task can read
    // them.
    session_->tasks->spawn(
        session_monitor(std::move(monitor), std::move(state_rx_), graph.handles.meeting_stats, session_->stop));
  }

  // 16. What the controls and the monitor reach while the session runs.
  void publish_live(const GraphHandles& graph, runtime::WatchSender<StreamMode> them_mode,
                    std::optional<runtime::WatchSender<StreamMode>> me_mode) {
    // A sender has a single owner, so it is put behind a shared pointer for all who hold the live
    // audio.
    const auto share_mode = [](runtime::WatchSender<StreamMode> mode) {
      return std::make_shared<runtime::WatchSender<StreamMode>>(std::move(mode));
    };
    // These are the same statistics and table the stream tasks work on, so readers see running
    // values, not copies. Readers must allow for a null me_mode, which means that no "me" stream
    // was spawned.
    p_.live.set(std::make_shared<LiveAudio>(LiveAudio{
        .gains = graph.gains,
        .them_stats = them_stats_,
        .me_stats = me_stats_,
        .segments = segments_,
        .them_mode = share_mode(std::move(them_mode)),
        .meeting_stream = graph.meeting_stream,
        .voice_io_slot = graph.voice_io_slot,
        .feed_stream = graph.feed_stream,
        .me_mode = me_mode ? share_mode(std::move(*me_mode)) : nullptr,
        .feed_open = graph.feed_stream != nullptr,
    }));
  }

  // Must stay the first member: p_ refers into it and settings_ is read through p_, and members
  // are initialised in the order of their declaration.
  const std::shared_ptr<EngineParts> parts_;  // shared with the session's tasks
  EngineParts& p_;
  const StartSessionRequest request_;
  const audio::MeetingApp app_;
  const Settings settings_;  // as the session starts

  std::vector<store::GlossaryTerm> terms_;
  TermPairs them_pairs_;
  TermPairs me_pairs_;
  // Build moves the content out at its end, so a builder serves one build.
  std::optional<RunningSession> session_;  // from step 8
  SharedSegments segments_;
  // Both sides' statistics exist from the beginning, so the live audio has them even when no "me"
  // stream runs.
  std::shared_ptr<StreamStats> them_stats_ = std::make_shared<StreamStats>(StreamSide::them);
  std::shared_ptr<StreamStats> me_stats_ = std::make_shared<StreamStats>(StreamSide::me);
  runtime::Sender<StreamStateUpdate> state_tx_;
  runtime::Receiver<StreamStateUpdate> state_rx_;
  // Copied into the context of each stream; empty when nothing is polished.
  std::optional<runtime::Sender<PolishJob>> polish_tx_;
  std::optional<SpeakerLabelLink> label_link_;
};

// The session state of a start that has found its meeting app.
void show_starting(SessionCell& session, const StartSessionRequest& request, const audio::MeetingApp& app) {
  // The channels come from the request, except that push-to-talk starts released. Their side shows
  // as connecting at once, while mine shows as off, since a start can succeed without a "me"
  // stream.
  session.update([&](SessionSnapshot& s) {
    s.status = SessionStatus::starting;
    s.meeting = app;
    s.languages = request.languages;
    s.channels = request.channels;
    s.channels.push_to_talk_pressed = false;
    s.save_transcript = request.save_transcript;
    s.last_error.reset();
    s.them = StreamState{StreamSide::them, StreamStatus::connecting, std::nullopt, std::nullopt};
    s.me = StreamState{StreamSide::me, StreamStatus::off, std::nullopt, std::nullopt};
  });
  session.publish();
}

// Only the status, the error and their side's connecting mark are set back; the meeting, languages
// and channels of the attempt stay in the snapshot. My side needs no reset, as show_starting left
// it off.
void show_failed_start(SessionCell& session, const CodedError& error) {
  session.update([&error](SessionSnapshot& s) {
    s.status = SessionStatus::idle;
    s.last_error = error;
    s.them.status = StreamStatus::off;
  });
  session.publish();
}

// Does not publish: start_session applies the channels first and then emits the live state.
void show_live(SessionCell& session, const runtime::Clock& clock) {
  session.update([&clock](SessionSnapshot& s) {
    s.status = SessionStatus::live;
    s.started_at_unix_ms = unix_ms(clock);
  });
}

}  // namespace

runtime::Async<std::expected<std::vector<audio::MeetingApp>, CodedError>> Engine::detect_meeting_app() {
  const std::shared_ptr<EngineParts> p = parts_;  // the parts outlive the scan
  // The qualified name is needed, because the plain one would find this method and not the
  // function above.
  co_return co_await velm::engine::detect_meeting_app(p->backend, p->meeting_apps);
}

// The start uses every part: it builds the session the others then serve.
runtime::Async<std::expected<SessionView, CodedError>> Engine::start_session(StartSessionRequest request,
                                                                             Restart restart) {
  const std::shared_ptr<EngineParts> parts = parts_;
  EngineParts& p = *parts;
  // Held until the finished session is stored, so a second start waits here and then finds the
  // slot taken, and a stop never meets a half-built session.
  auto slot = co_await p.slot.lock();
  if (slot->has_value()) co_return std::unexpected(CodedError{"session.already_running", "a session is already running"});
  // Before the new session's own alerts: once nothing is held, the
  // meeting-held alert of an earlier session goes.
  (void)p.held.end_all(*p.store);
  if (p.held.empty()) clear_meeting_held(p.alerts);

  // The app is looked up before the session state is touched, so a request without one leaves the
  // shown state as it was.
  std::optional<audio::MeetingApp> app = co_await find_meeting_app(request.meeting_bundle_id, p.backend, p.meeting_apps);
  if (!app) co_return std::unexpected(CodedError{"session.no_meeting", "no meeting app detected"});

  if (restart == Restart::no) p.overlay.forget_choice();
  show_starting(p.session, request, *app);

  // The request is moved away here, so show_starting has to read it first.
  SessionBuilder builder(parts, std::move(request), *app);
  auto pipeline = co_await builder.build(new_uuid_v7_string());
  if (!pipeline) {
    // The slot is still empty and its lock goes with the return, so the next start is not refused.
    show_failed_start(p.session, pipeline.error());
    co_return std::unexpected(pipeline.error());
  }
  *slot = std::move(*pipeline);
  show_live(p.session, *p.runtime.clock());
  { auto release = std::move(slot); }
  // The slot's lock has just been released, so a waiting stop is not held up by the channels, the
  // publication or the overlay.
  apply_channels(p.session, p.live, p.settings);
  p.session.publish();
  apply_overlay(p.overlay, p.settings, p.session);
  co_return session_view();
}

}  // namespace velm::engine
