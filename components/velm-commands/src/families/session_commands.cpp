// Starting, stopping, pausing and resuming the session, its channels, its
// language pair and the user's overlay choice.
#include "session_commands.h"

#include "support.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/updater.h"

namespace velm::commands {

namespace {

// Each handler takes the managed engine and its parameters from the call, ends early with the
// rejection when one cannot be taken, then calls the engine and turns the result into a Reply. The
// read functions parse request records for the handlers that name them in call.arg. set_languages
// goes through restart_session, which copies the running session into a new request, stops it and
// starts it again, in that order.
json::ReadResult<engine::StartSessionRequest> read_start_request(const boost::json::value& v) {
  engine::StartSessionRequest r;
  using json::field;
  using json::Presence;
  auto read = json::read_record(
      v, "StartSessionRequest",
      {field<json::optional_of<json::read_string>>("meetingBundleId", r.meeting_bundle_id, Presence::optional),
       field<deserialize_language_pair>("languages", r.languages),
       field<deserialize_channel_state>("channels", r.channels),
       field<json::read_bool>("saveTranscript", r.save_transcript)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

json::ReadResult<engine::ChannelUpdate> read_channel_update(const boost::json::value& v) {
  engine::ChannelUpdate u;
  using json::field;
  using json::Presence;
  auto read = json::read_record(
      v, "ChannelUpdate",
      {field<json::optional_of<json::read_bool>>("subtitles", u.subtitles, Presence::optional),
       field<json::optional_of<json::read_bool>>("listen", u.listen, Presence::optional),
       field<json::optional_of<deserialize_speak_mode>>("speakMode", u.speak_mode, Presence::optional),
       field<json::optional_of<json::read_bool>>("micMuted", u.mic_muted, Presence::defaulted)});
  if (!read) return std::unexpected(std::move(read.error()));
  return u;
}

// The call is taken by value so that the coroutine frame owns it across suspensions; a reference
// could outlive its caller.
runtime::Async<Reply> start_session(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(request, call.arg<read_start_request>("request"));
  // The gate stands before the engine call, so a refusal leaves the session untouched.
  // restart_session calls the engine directly and does not pass this gate.
  if (auto gate = require_no_mandatory_update(call.app()); !gate) co_return std::unexpected(reject(gate.error()));
  runtime::Async<std::expected<engine::SessionView, CodedError>> starting = engine->start_session(std::move(request));
  auto view = co_await std::move(starting);
  co_return reply_with(view, engine::write_session_view);
}

runtime::Async<Reply> stop_session(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  co_return reply_result(co_await engine->stop_session());
}

runtime::Async<Reply> pause_session(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  // Pausing and resuming share one engine call, told apart by the status to reach. Nothing is
  // awaited here, but a body registered as a task must still be a coroutine.
  co_return reply_result(engine->set_session_paused(engine::SessionStatus::paused));
}

runtime::Async<Reply> resume_session(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  co_return reply_result(engine->set_session_paused(engine::SessionStatus::live));
}

runtime::Async<Reply> set_channel(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(update, call.arg<read_channel_update>("request"));
  // The engine gives no result to check here, so once the parameters are read the reply is always
  // null.
  engine->set_channel(update);
  co_return reply_null();
}

// A live or paused session restarts with the new pair. A failed save is
// answered after that restart, so that the settings on disk and in memory
// never differ and the user learns the pair was not kept.
runtime::Async<Reply> set_languages(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(languages, call.arg<deserialize_language_pair>("request"));
  // Two results come back: the session's status, which decides whether to restart, and the outcome
  // of the save, which is kept for the reply.
  auto [status, saved] = engine->set_languages(languages);
  if (!saved) {
    velm::log::warn(commands_log(), "failed to save settings", velm::log::kv("code", saved.error().code),
                    velm::log::kv("error", saved.error().message));
  }
  // Only live and paused restart. A session that is starting or stopping takes the other branch,
  // like one that is not running.
  if (status == engine::SessionStatus::live || status == engine::SessionStatus::paused) {
    auto restarted = co_await restart_session(*engine, languages);
    // A failed restart is answered instead of a failed save; the save's error is then found only
    // in the warning logged above.
    if (!restarted) co_return std::unexpected(reject(restarted.error()));
  } else {
    engine->emit_snapshot();
  }
  // With a live session and a failed save, the body logs, restarts with the new pair, then replies
  // with the save's error. A good save gives null.
  co_return reply_result(saved);
}

Reply set_overlay_visible(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  VELM_TAKE(visible, call.arg<json::read_bool>("visible"));
  engine->set_overlay_visible(visible);
  return reply_null();
}

}  // namespace

engine::StartSessionRequest restart_request(const engine::SessionSnapshot& session, std::optional<LanguagePair> languages) {
  engine::StartSessionRequest request;
  // Without a meeting the bundle id keeps the request's default.
  if (session.meeting) request.meeting_bundle_id = session.meeting->bundle_id;
  // An absent pair means the session's own, so a plain restart changes no language.
  request.languages = languages.value_or(session.languages);
  request.channels = session.channels;
  request.save_transcript = session.save_transcript;
  return request;
}

runtime::Async<engine::EngineResult> restart_session(engine::Engine& engine, std::optional<LanguagePair> languages) {
  // Built before the stop, while the view still describes the running session; read afterwards, it
  // could no longer be relied on for the meeting and channels.
  engine::StartSessionRequest request = restart_request(engine.session_view().state, languages);
  // A failed stop ends the restart here, and no start is tried.
  if (auto stopped = co_await engine.stop_session(engine::Restart::yes); !stopped) {
    co_return std::unexpected(std::move(stopped.error()));
  }
  runtime::Async<std::expected<engine::SessionView, CodedError>> starting =
      engine.start_session(std::move(request), engine::Restart::yes);
  auto started = co_await std::move(starting);
  // The old session has already stopped by now, so a failed start is passed on without bringing it
  // back.
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return engine::EngineResult{};
}

// Bodies that return runtime::Async are registered with task; the one that returns a plain Reply
// is registered with in_place.
void register_session_commands(CommandTable& table) {
  table.task("start_session", start_session);
  table.task("stop_session", stop_session);
  table.task("pause_session", pause_session);
  table.task("resume_session", resume_session);
  table.task("set_channel", set_channel);
  table.task("set_languages", set_languages);
  table.in_place("set_overlay_visible", set_overlay_visible);
}

}  // namespace velm::commands
