/*
 * Runs the receiving half of a live session as one coroutine, so its state needs no locks. Pump
 * tasks read the connections and queue frames; the main loop parses them, feeds transcripts
 * through the segmenter and sends the resulting events out in order. When the connection is lost
 * or a goAway arrives, a separate task opens a new connection with the latest resumption handle.
 * That connection goes to the uplink first and is then read here, while a replaced one that still
 * works is read a little longer. When the loop ends, the recorded end reason decides whether a
 * failure is reported before the closing event.
 */
#include "gemini/session.h"

#include <fmt/format.h>

#include <variant>

#include "kit/task_util.h"
#include "kit/supervisor.h"
#include "velm/shared-types/log.h"
#include "kit/base64.h"
#include "velm/velm-runtime/task_set.h"
#include "kit/text.h"

namespace velm::providers::gemini {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

constexpr auto kSetupLimit = 10s;
constexpr std::uint32_t kResumeAttempts = 3;   // in a row without server content
constexpr auto kResumeStep = 300ms;            // times the attempt count
constexpr auto kOldReaderWindow = 3s;          // a replaced connection is still read this long
constexpr auto kFinishWindow = 1200ms;         // after InputFinished, at most
constexpr auto kFinishQuiet = 600ms;           // after InputFinished, once the service is silent
constexpr std::uint32_t kExpectedAudioRate = 24000;
constexpr std::size_t kFrameQueue = 1;         // frames read ahead of the session task

const auto& session_log() {
  static const auto log = velm::log::logger("velm_providers::gemini::session");
  return log;
}

// Reads until the set-up is acknowledged; the failure, with whether the
// service had the set-up, otherwise.
runtime::Async<std::optional<OpenFailure>> complete_setup(std::shared_ptr<WsConnection> connection,
                                                          std::string setup) {
  // From the send onward a failure is marked as set-up sent, even when the send itself fails. The
  // loop below has no time limit of its own: the caller bounds it.
  auto failure = co_await connection->send_text(std::move(setup));
  if (failure) co_return OpenFailure{std::move(*failure), true};
  for (;;) {
    WsRead frame = co_await connection->read();
    switch (frame.kind) {
      case WsRead::Kind::binary:
        // Binary frames are taken as text when they hold valid UTF-8; others are skipped and the
        // wait goes on.
        if (!valid_utf8(frame.payload)) continue;
        [[fallthrough]];
      case WsRead::Kind::text: {
        auto message = parse_server_message(frame.payload);
        if (!message) co_return OpenFailure{{K::Protocol, "unparseable setup response: " + message.error()}, true};
        if (message->setup_complete) co_return std::nullopt;
        // A message that parses but is no acknowledgement is passed over, and nothing in it is
        // kept.
        continue;
      }
      case WsRead::Kind::close:
        co_return OpenFailure{classify_provider_error({frame.close_code, std::move(frame.close_reason)}), true};
      case WsRead::Kind::end:
        co_return OpenFailure{{K::Network, "connection closed during setup"}, true};
      case WsRead::Kind::failed:
        co_return OpenFailure{std::move(frame.error), true};
    }
  }
}

// One connection as the session task reads it.
struct ConnectionReader {
  ConnectionRef connection;
  runtime::Inbox<WsRead> frames;
};

// Starts a pump for the connection and keeps the receiving end next to the connection reference.
// The pump is created before the reference is moved into the result, because it needs the
// connection too.
ConnectionReader start_reading(runtime::Runtime& rt, ConnectionRef connection) {
  auto [tx, rx] = runtime::channel<WsRead>(kFrameQueue);
  rt.spawn(frame_pump(connection->get(), std::move(tx)));
  return ConnectionReader{std::move(connection), runtime::Inbox(std::move(rx))};
}

// The rate of an "audio/pcm" MIME type: the first ";"-separated piece
// "rate=<u32>" that reads as a number.
std::optional<std::uint32_t> mime_rate(std::string_view mime) {
  // For "audio/pcm;rate=24000" the first piece has no "rate=" prefix and is skipped, and the
  // second yields 24000. A malformed piece such as "rate=24k" does not end the search; a later one
  // may still match.
  while (!mime.empty()) {
    const std::size_t cut = mime.find(';');
    const std::string_view piece = trim_ascii_white(mime.substr(0, cut));
    mime = cut == std::string_view::npos ? std::string_view() : mime.substr(cut + 1);
    if (!piece.starts_with("rate=")) continue;
    std::string_view digits = piece.substr(5);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint64_t rate = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      rate = rate * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps the 64-bit total from wrapping: it is at most 0xffffffff
      // before the next multiplication. So "rate=4294967296" is refused, while 4294967295 is still
      // accepted.
      if (rate > 0xffffffffu) {
        ok = false;
        break;
      }
    }
    if (ok) return static_cast<std::uint32_t>(rate);
  }
  return std::nullopt;
}

// State machine of one session. Its members are touched by this coroutine alone; a resume attempt
// gets copies of its inputs and reports through a shared slot, which is read once the attempt has
// ended.
class SessionTask {
 public:
  SessionTask(SessionTaskInput in, runtime::Runtime& rt, std::shared_ptr<runtime::Clock> clock)
      : config_(std::move(in.config)),
        segmenter_(std::move(in.label)),
        speak_(in.speak),
        last_server_message_(in.opened_at),
        events_(std::move(in.events)),
        writers_(std::move(in.writers)),
        notices_(std::move(in.notices)),
        cancel_(std::move(in.cancel)),
        rt_(rt),
        clock_(std::move(clock)),
        resume_tasks_(rt) {
    // Reading starts in the constructor body, when the runtime reference is already initialised.
    reader_ = start_reading(rt_, std::move(in.connection));
  }

  // The guard cancels the shared token on leaving, after the final events were offered, so that
  // others waiting on the token learn that the session is over. It covers an exit by exception as
  // well.
  runtime::Async<void> run() {
    runtime::CancelOnExit cancel_on_exit(cancel_);
    co_await main_loop();
    co_await finish();
  }

 private:
  struct ClosedNormally {};
  struct Undeliverable {};
  // Kept raw rather than classified at once, because connection_ended() may replace it with the
  // goAway explanation and finish() ignores it when the input had already finished.
  struct CloseFrame {
    std::uint16_t code;
    std::string reason;
  };
  using EndReason = std::variant<ClosedNormally, Undeliverable, ProviderError, CloseFrame>;
  using ResumeResult = std::expected<std::shared_ptr<WsConnection>, ProviderError>;

  // Both parts are needed: the extended set-up asks for resumption, and the service must since
  // have sent a usable handle.
  bool resumable() const { return config_->extended && resumption_handle_.has_value(); }

  // When to stop after the input finished; none before that. With the input finished at 0 ms and
  // the last server message at 400 ms, the result is min(1200, 400 + 600) = 1000 ms. A message at
  // 900 ms would give 1500, which the cap brings down to 1200.
  std::optional<runtime::TimePoint> finish_at() const {
    if (!input_finished_at_) return std::nullopt;
    return std::min(*input_finished_at_ + kFinishWindow,
                    std::max(*input_finished_at_, last_server_message_) + kFinishQuiet);
  }

  // The earliest of the segmenter's deadline, the finish time and the end of the old connection's
  // window. It is computed anew on each pass, since handling a message can move them; none means
  // the loop waits for events alone.
  std::optional<runtime::TimePoint> wake_up() const {
    std::optional<runtime::TimePoint> at = segmenter_.next_deadline();
    for (const auto& other : {finish_at(), old_reader_until_}) {
      if (other && (!at || *other < *at)) at = other;
    }
    return at;
  }

  // Each pass waits for something to happen, then handles one item and starts over. The order of
  // the checks is the priority: notices come first, so that a finished input is known before a
  // connection loss is judged, and deadlines come last, when nothing else was pending.
  runtime::Async<void> main_loop() {
    for (;;) {
      // The events are named before the wait: GCC 12 miscompiles
      // conditional expressions inside a co_await expression.
      const auto wake = wake_up();
      // An empty Event stands for a source that does not exist at the moment, such as no running
      // attempt, no current connection or no old one.
      const runtime::Event resume_ready = resume_tasks_.empty() ? runtime::Event{} : resume_tasks_.when_task_ended();
      const runtime::Event frame_ready = reader_ ? reader_->frames.when_readable() : runtime::Event{};
      const runtime::Event old_frame_ready = old_reader_ ? old_reader_->frames.when_readable() : runtime::Event{};
      const runtime::Event wake_ready = wake ? runtime::deadline(*wake) : runtime::Event{};
      co_await runtime::ready(notices_.when_readable(), cancel_.when_cancelled(), events_.when_closed(), resume_ready, frame_ready,
                              old_frame_ready, wake_ready);
      if (auto notice = notices_.take()) {
        if (*notice == UplinkNotice::TurnEnded) {
          segmenter_.set_flushed(true);
        } else {
          input_finished_at_ = clock_->now();
        }
        continue;
      }
      if (cancel_.is_cancelled()) co_return;  // closed normally
      if (events_.is_closed()) {
        end_ = Undeliverable{};
        co_return;
      }
      if (!resume_tasks_.empty()) {
        if (auto exit = resume_tasks_.try_join_next()) {
          const bool go_on = co_await on_resume_result(*exit);
          if (!go_on) co_return;
          continue;
        }
      }
      if (reader_) {
        auto frame = reader_->frames.take();
        // A closed queue counts as a result too. Otherwise a pump that ended without a closing
        // frame would leave the session waiting on a connection nobody reads.
        if (frame || frame.closed()) {
          WsRead read;  // a pump that ended reads as the end of the stream
          if (frame) read = std::move(*frame);
          const bool go_on = co_await on_current_frame(std::move(read));
          if (!go_on) co_return;
          continue;
        }
      }
      if (old_reader_) {
        auto frame = old_reader_->frames.take();
        if (frame || frame.closed()) {
          // An end, close or failure on the old connection just drops it: its successor is already
          // being read, so the session goes on and no resume attempt is used up.
          const bool data = frame && (frame->kind == WsRead::Kind::text || frame->kind == WsRead::Kind::binary);
          if (!data) {
            drop_old_reader();
          } else {
            const bool go_on = co_await handle_server_message(std::move(*frame), false);
            if (!go_on) co_return;
          }
          continue;
        }
      }
      const auto now = clock_->now();
      // The finish time is tested before the segmenter's deadline, because finish() closes the
      // open segments anyway.
      if (const auto at = finish_at(); at && now >= *at) co_return;  // closed normally
      if (old_reader_until_ && now >= *old_reader_until_) drop_old_reader();
      std::vector<ProviderEvent> out;
      segmenter_.on_deadline(now, out);
      const bool delivered = co_await deliver(std::move(out));
      if (!delivered) co_return;
    }
  }

  // The reader and its time limit are cleared together; a limit left behind would keep waking the
  // loop for a connection that is gone.
  void drop_old_reader() {
    old_reader_.reset();
    old_reader_until_.reset();
  }

  // False when the loop must end.
  runtime::Async<bool> on_current_frame(WsRead frame) {
    switch (frame.kind) {
      case WsRead::Kind::text:
      case WsRead::Kind::binary: {
        const bool go_on = co_await handle_server_message(std::move(frame), true);
        co_return go_on;
      }
      case WsRead::Kind::close:
        co_return connection_ended(CloseFrame{frame.close_code, std::move(frame.close_reason)});
      case WsRead::Kind::end:
        // The stream ended without a close frame. 1006 is the WebSocket code for such an abnormal
        // closure, so both endings follow the same path from here.
        co_return connection_ended(CloseFrame{1006, "connection lost"});
      case WsRead::Kind::failed:
        co_return connection_ended(std::move(frame.error));
    }
    co_return true;
  }

  // The current connection is gone: resume, wait for a running attempt, or
  // end. False when the loop must end.
  bool connection_ended(EndReason cause) {
    // The uplink may still hold this connection: once it is shut, a write
    // fails and its audio waits in the backlog for the resumed connection,
    // instead of going into a socket whose peer has left.
    (**reader_->connection).shutdown();
    // An empty reader is how the rest of the class knows that there is no connection;
    // on_resume_result() uses it to choose between carrying on and retrying.
    reader_.reset();
    if (input_finished_at_) return false;  // the expected end of a finished input
    // The count covers attempts since the last server content. A service that accepts each resumed
    // set-up but drops the connection before sending content therefore uses up the three attempts
    // and ends the session.
    if (!resumable() || resume_attempts_ >= kResumeAttempts) {
      // An announced reset that could not be resumed gets its own message instead of the close
      // code. A read failure keeps its own error.
      if (go_away_unresumable_ && std::holds_alternative<CloseFrame>(cause)) {
        end_ = ProviderError{K::SessionEnded,
                             "gemini reset the connection (goAway) and session resumption is unavailable"};
      } else {
        end_ = std::move(cause);
      }
      return false;
    }
    // An attempt begun by a goAway may still be running when the connection drops. Its result
    // serves this loss as well, so no second one is started and the count stays as it is.
    if (!resume_tasks_.empty()) return true;
    ++resume_attempts_;
    velm::log::warn(*session_log(), "connection lost; resuming session", kv("provider", "gemini"));
    spawn_resume_attempt(runtime::Duration::zero());
    return true;
  }

  // Starts one attempt; callers make sure none is running, since there is a single result slot.
  // The attempt uses the handle known now, even if a newer one arrives during the delay or the
  // connect.
  void spawn_resume_attempt(runtime::Duration delay) {
    auto slot = std::make_shared<std::optional<ResumeResult>>();
    resume_slot_ = slot;
    // The lambda captures nothing and takes its inputs as parameters on purpose. Parameters live
    // in the coroutine's own frame, whereas captures would live in the lambda object, which is
    // gone once this function returns.
    auto attempt = [](std::shared_ptr<const GeminiSessionConfig> config, std::optional<std::string> handle,
                      runtime::Duration wait, std::shared_ptr<std::optional<ResumeResult>> out) -> runtime::Async<void> {
      if (wait > runtime::Duration::zero()) co_await runtime::sleep_for(wait);
      auto opened = co_await open_gemini_session(std::move(config), std::move(handle));
      if (opened) {
        out->emplace(std::move(*opened));
      } else {
        out->emplace(std::unexpected(std::move(opened.error().error)));
      }
    };
    resume_tasks_.spawn(attempt(config_, resumption_handle_, delay, std::move(slot)));
  }

  // Takes up the ended attempt. On success the new connection replaces the current one; on failure
  // the session keeps its live connection, retries after a delay or ends. False when the loop must
  // end.
  runtime::Async<bool> on_resume_result(const runtime::TaskExit& exit) {
    auto slot = std::exchange(resume_slot_, nullptr);
    // A task that was aborted or panicked leaves no usable result, and this ends the session
    // without a retry. A refused connection is different: it returns normally with an error in the
    // slot.
    if (exit.end != runtime::TaskEnd::returned || !slot || !*slot) {
      std::string why = "the attempt was aborted";
      if (exit.end == runtime::TaskEnd::panicked) why = exit.panic;
      end_ = ProviderError{K::Protocol, "reconnect task failed: " + why};
      co_return false;
    }
    ResumeResult& result = **slot;
    if (result) {
      auto connection = std::make_shared<ConnectionShare>(std::move(*result));
      const runtime::Event abandon = cancel_.when_cancelled();
      // The uplink gets the connection before the readers change. The wait can be abandoned on
      // cancellation, so a full queue cannot hold up the end of the session.
      const auto handed = co_await writers_.send(connection, abandon);
      if (!handed) co_return false;  // the uplink is gone: closed normally
      // The old connection still works here, as after a goAway, and may hold results for audio
      // sent earlier. It is read for 3 s more; after a loss there is nothing to keep.
      if (reader_) {
        old_reader_ = std::move(reader_);
        old_reader_until_ = clock_->now() + kOldReaderWindow;
      }
      reader_ = start_reading(rt_, std::move(connection));
      go_away_unresumable_ = false;
      velm::log::info(*session_log(), "connection resumed", kv("provider", "gemini"));
      co_return true;
    }
    ProviderError& error = result.error();
    // The attempt came from a goAway and the current connection still delivers, so a failure costs
    // nothing yet. No retry is scheduled here: connection_ended() starts one when the connection
    // really goes.
    if (reader_) {
      velm::log::warn(*session_log(), "resume after goAway failed", kv("provider", "gemini"),
                      kv("error", error.display()));
      co_return true;
    }
    // Unsupported is retried too: a resumed set-up can be refused for a
    // passing reason.
    if (error.kind != K::Auth && error.kind != K::NotConfigured && resumable() &&
        resume_attempts_ < kResumeAttempts) {
      ++resume_attempts_;
      velm::log::warn(*session_log(), "resume failed; retrying", kv("provider", "gemini"),
                      kv("error", error.display()));
      // The delay grows with the count. After a plain loss the first attempt starts at once with
      // count 1, the second waits 2 x 300 = 600 ms and the third 900 ms; if that fails too, its
      // error ends the session.
      spawn_resume_attempt(resume_attempts_ * kResumeStep);
      co_return true;
    }
    end_ = std::move(error);
    co_return false;
  }

  // Turns one frame into state changes and events; false when the events
  // could not be delivered.
  runtime::Async<bool> handle_server_message(WsRead frame, bool from_current) {
    if (frame.kind == WsRead::Kind::binary && !valid_utf8(frame.payload)) co_return true;
    auto parsed = parse_server_message(frame.payload);
    if (!parsed) {
      velm::log::warn(*session_log(), "unparseable server message", kv("provider", "gemini"),
                      kv("error", parsed.error()));
      std::vector<ProviderEvent> warning;
      warning.emplace_back(event::Warning{"gemini sent an unparseable message: " + parsed.error()});
      const bool delivered = co_await deliver(std::move(warning));
      co_return delivered;
    }
    ServerMessage& message = *parsed;
    const auto now = clock_->now();
    // Set after parsing succeeded, so a garbled message does not prolong the quiet period that
    // finish_at() measures.
    last_server_message_ = now;
    // An update that is not resumable, or whose handle is missing or empty, leaves the previous
    // handle in use.
    if (const auto& update = message.session_resumption_update;
        update && update->resumable && update->new_handle && !update->new_handle->empty()) {
      resumption_handle_ = *update->new_handle;
    }
    // Content, not a mere successful set-up, proves that a resumed session works, so the attempt
    // count starts over here.
    if (message.server_content) resume_attempts_ = 0;
    std::vector<ProviderEvent> out;
    if (message.go_away && from_current) go_away(*message.go_away, out);
    if (message.server_content) server_content(*message.server_content, now, out);
    const bool delivered = co_await deliver(std::move(out));
    co_return delivered;
  }

  // Reacts to the announced end of the current connection by resuming ahead of time. The time left
  // is logged but does not affect when the attempt starts. Without resumption a warning goes out,
  // once until a connection is resumed.
  void go_away(const GoAway& notice, std::vector<ProviderEvent>& out) {
    const auto time_left = notice.time_left ? parse_time_left(*notice.time_left) : std::nullopt;
    // A number when the service gave one, else the word none.
    if (time_left) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*time_left).count();
      velm::log::info(*session_log(), "goAway received", kv("provider", "gemini"), kv("time_left_ms", ms));
    } else {
      velm::log::info(*session_log(), "goAway received", kv("provider", "gemini"), kv("time_left_ms", "none"));
    }
    if (resumable()) {
      if (resume_tasks_.empty()) spawn_resume_attempt(runtime::Duration::zero());
    } else if (!go_away_unresumable_) {
      go_away_unresumable_ = true;
      out.emplace_back(event::Warning{
          "gemini will reset the connection soon and session resumption is unavailable; the session will end"});
    }
  }

  // The order matters: the reported language is set before the source text is pushed, and the
  // target text before the audio and the turn's end, which both depend on it.
  void server_content(const ServerContent& content, runtime::TimePoint now, std::vector<ProviderEvent>& out) {
    if (const auto& input = content.input_transcription) {
      if (input->language_code) {
        if (auto language = language_from_service_code(*input->language_code)) segmenter_.set_source_language(language);
      }
      segmenter_.push_delta(TranscriptSide::source, input->text, now, out);
    }
    if (const auto& output = content.output_transcription) {
      const std::size_t from = out.size();
      segmenter_.push_delta(TranscriptSide::target, output->text, now, out);
      // Brings target_text_ up to date with this message before the check for the turn's end
      // below. deliver() goes over the same events again, which gives the same text.
      note_target_text(out, from);
    }
    if (content.model_turn) {
      for (const Part& part : content.model_turn->parts) {
        if (part.inline_data) audio_part(*part.inline_data, out);
      }
    }
    // Either flag ends the turn, and without growing text there is nothing to close. Text that
    // ends in a sentence terminator is finalised at once; other text stays open and the segmenter
    // is told that the turn is complete.
    if ((content.turn_complete || content.generation_complete) && !target_text_.empty()) {
      if (TranscriptSegmenter::ends_with_terminator(target_text_)) {
        const std::size_t from = out.size();
        segmenter_.finalize_side(TranscriptSide::target, now, out);
        segmenter_.settle(out);
        note_target_text(out, from);
      } else {
        segmenter_.set_turn_complete(TranscriptSide::target, true);
      }
    }
  }

  // Forwards one audio part as decoded bytes. A part without a MIME type is taken as PCM, and
  // another type is skipped. An unexpected rate brings one warning per session, even when speech
  // is off, and the audio is passed on without resampling.
  void audio_part(const Blob& blob, std::vector<ProviderEvent>& out) {
    if (blob.mime_type && !blob.mime_type->empty()) {
      if (!blob.mime_type->starts_with("audio/pcm")) return;
      const auto rate = mime_rate(*blob.mime_type);
      if (rate && *rate != kExpectedAudioRate && !audio_rate_warned_) {
        audio_rate_warned_ = true;
        out.emplace_back(event::Warning{fmt::format("gemini audio is {}, expected 24000 Hz", *blob.mime_type)});
      }
    }
    if (!speak_) return;
    auto pcm = base64_decode(blob.data);
    if (!pcm) {
      out.emplace_back(event::Warning{"gemini audio chunk is not valid base64: " + pcm.error()});
      return;
    }
    if (pcm->empty()) return;
    // Ties the sound to the target item growing at this moment, which is why the text of the same
    // message is handled first.
    out.emplace_back(event::Audio{segmenter_.growing_item_id(TranscriptSide::target),
                                  std::vector<std::uint8_t>(pcm->begin(), pcm->end())});
  }

  // The target side's growing text, as its latest partial shows it (the
  // partial carries the whole trimmed text; a final empties it).
  void note_target_text(const std::vector<ProviderEvent>& out, std::size_t from) {
    for (std::size_t i = from; i < out.size(); ++i) {
      if (const auto* text = std::get_if<event::TargetText>(&out[i])) target_text_ = text->is_final ? "" : text->text;
    }
  }

  // Sends the events in order, and an empty list counts as delivered. On failure the end reason
  // becomes Undeliverable, which makes finish() skip the final events. The text is noted before
  // the list is moved away.
  runtime::Async<bool> deliver(std::vector<ProviderEvent> out) {
    if (out.empty()) co_return true;
    note_target_text(out, 0);
    const bool sent = co_await send_events(events_, cancel_, std::move(out));
    if (sent) co_return true;
    end_ = Undeliverable{};
    co_return false;
  }

  runtime::Async<void> finish() {
    if (std::holds_alternative<Undeliverable>(end_)) {
      velm::log::debug(*session_log(), "stream handle dropped", kv("provider", "gemini"));
      co_return;
    }
    std::vector<ProviderEvent> out;
    // Closes the segments still open first, so the last text reaches the receiver ahead of the
    // failure and closing events.
    segmenter_.finish_all(clock_->now(), out);
    std::optional<ProviderError> error;
    // Once the input has finished, the service closing the connection is expected, so a recorded
    // error or close frame is not reported. Before that, a close frame becomes an error whatever
    // its code, a normal 1000 included.
    if (!input_finished_at_) {
      if (auto* e = std::get_if<ProviderError>(&end_)) error = std::move(*e);
      if (auto* frame = std::get_if<CloseFrame>(&end_)) error = classify_provider_error({frame->code, frame->reason});
    }
    if (error) {
      velm::log::warn(*session_log(), "session ended with an error", kv("provider", "gemini"),
                      kv("error", error->display()));
      // Failed comes before Closed, so Closed is the last event of the stream on both paths.
      out.emplace_back(event::Failed{*error});
      out.emplace_back(event::Closed{error->display()});
    } else {
      velm::log::info(*session_log(), "session closed", kv("provider", "gemini"));
      out.emplace_back(event::Closed{"closed"});
    }
    (void)co_await send_events_bounded(events_, std::move(out));
  }

  std::shared_ptr<const GeminiSessionConfig> config_;
  TranscriptSegmenter segmenter_;
  std::string target_text_;  // the target side's growing text, trimmed
  bool speak_;
  bool audio_rate_warned_ = false;
  // Starts at the opening time, so the quiet period has a base even if the service has sent
  // nothing yet.
  runtime::TimePoint last_server_message_;
  std::optional<std::string> resumption_handle_;  // secret-free, but never logged either
  std::optional<runtime::TimePoint> old_reader_until_;
  // Also serves as the mark that the end of the connection is expected.
  std::optional<runtime::TimePoint> input_finished_at_;
  runtime::Sender<ProviderEvent> events_;
  runtime::Sender<ConnectionRef> writers_;
  runtime::Inbox<UplinkNotice> notices_;
  runtime::CancellationToken cancel_;
  runtime::Runtime& rt_;
  std::shared_ptr<runtime::Clock> clock_;
  std::optional<ConnectionReader> reader_;
  std::optional<ConnectionReader> old_reader_;
  std::uint32_t resume_attempts_ = 0;
  bool go_away_unresumable_ = false;
  // Stays at the normal end unless a failure path replaces it, so an early return from the loop,
  // as on cancellation, needs no assignment.
  EndReason end_ = ClosedNormally{};
  // Declared last: destroyed first, which aborts a running attempt while
  // everything it may touch still exists.
  std::shared_ptr<std::optional<ResumeResult>> resume_slot_;  // the one running attempt's result
  runtime::TaskSet resume_tasks_;
};

}  // namespace

// With the extended set-up the resumption part is included even without a handle. Without it a
// given handle is ignored and compression is not requested.
Setup setup_message(const GeminiSessionConfig& config, const std::optional<std::string>& handle) {
  Setup setup;
  setup.model = std::string(kModel);
  setup.generation_config.response_modalities = {"AUDIO"};
  setup.generation_config.translation_config = {config.target_language_code, config.echo_target_language};
  setup.input_audio_transcription = AudioTranscriptionConfig{config.input_language_codes};
  setup.output_audio_transcription = AudioTranscriptionConfig{};
  if (config.extended) {
    setup.session_resumption = SessionResumptionConfig{handle};
    setup.context_window_compression = true;
  }
  return setup;
}

runtime::Async<std::expected<std::shared_ptr<WsConnection>, OpenFailure>> open_gemini_session(
    std::shared_ptr<const GeminiSessionConfig> config, std::optional<std::string> handle) {
  // Named, not temporaries of the co_await expression: GCC 12 destroys
  // such temporaries twice.
  WsHandshakeRequest request{config->endpoint, {}};
  std::optional<std::string> proxy = config->https_proxy;
  auto opened = co_await connect_ws_request(std::move(request), std::move(proxy));
  if (!opened) co_return std::unexpected(OpenFailure{std::move(opened.error()), false});
  std::shared_ptr<WsConnection> connection = std::move(*opened);
  std::string setup = gemini_message_json(setup_message(*config, handle));
  const auto clock = co_await runtime::current_clock();
  auto completing = complete_setup(connection, std::move(setup));
  // The result is nested: an empty outer value means the 10 s ran out, an empty inner value means
  // the set-up was acknowledged. The limit starts after the connect, so connecting does not eat
  // into it.
  auto failure = co_await run_until(std::move(completing), clock->now() + kSetupLimit);
  if (!failure) {
    connection->shutdown();
    // A timeout is reported as set-up not sent: the service neither refused it nor dropped the
    // connection, so this does not count as its answer.
    co_return std::unexpected(OpenFailure{{K::Network, "setup timed out"}, false});
  }
  if (*failure) {
    connection->shutdown();
    co_return std::unexpected(std::move(**failure));
  }
  co_return connection;
}

std::optional<Language> language_from_service_code(std::string_view code) {
  const std::string lower = ascii_lower(code);
  // Cantonese is tested before the primary subtag, since "zh-HK" would otherwise be cut to "zh"
  // and read as Chinese.
  if (lower == "yue" || lower == "zh-hk" || lower == "zh-yue" || lower.starts_with("yue-")) return Language::yue;
  // Cuts the region or script off: "pt-BR" becomes "pt" and "en_US" becomes "en", while a code
  // without a separator stays whole. The view points into the lowered string, which must outlive
  // it.
  const std::string_view primary = std::string_view(lower).substr(0, lower.find_first_of("-_"));
  static constexpr std::pair<std::string_view, Language> kPrimary[] = {
      {"cmn", Language::zh}, {"zh", Language::zh}, {"en", Language::en}, {"ja", Language::ja}, {"ko", Language::ko},
      {"es", Language::es},  {"fr", Language::fr}, {"de", Language::de}, {"pt", Language::pt}, {"ru", Language::ru},
      {"vi", Language::vi},  {"th", Language::th}, {"ar", Language::ar}, {"it", Language::it}, {"id", Language::id},
      {"in", Language::id},
  };
  for (const auto& [name, language] : kPrimary) {
    if (primary == name) return language;
  }
  return std::nullopt;
}

runtime::Async<void> gemini_session_task(SessionTaskInput input) {
  runtime::Runtime* rt = co_await runtime::current_runtime();
  // The task object lives in this coroutine's frame, so it and the resume attempts it owns last
  // until run() has finished.
  SessionTask task(std::move(input), *rt, co_await runtime::current_clock());
  co_await task.run();
}

}  // namespace velm::providers::gemini
