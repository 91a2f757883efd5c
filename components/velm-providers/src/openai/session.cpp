/*
 * Runs an open session as two coroutines over one shared connection. Uplink cuts queued PCM into
 * chunks, sends them as base64 inside JSON events, follows a flush with a spell of silence and
 * closes the session in steps. Reader takes frames from a small queue, turns server events into
 * provider events and reports how the session ended. Signals go one way, from the uplink to the
 * reader: flushed, close sent, write failed. Both hold the same cancellation token and cancel it
 * on leaving, so the end of one stops the other.
 */
#include "openai/session.h"

#include <fmt/format.h>

#include <span>

#include "kit/supervisor.h"
#include "kit/task_util.h"
#include "velm/shared-types/log.h"
#include "velm/velm-runtime/inbox.h"
#include "kit/base64.h"
#include "kit/pcm_chunker.h"
#include "openai/messages.h"
#include "kit/text.h"
#include "kit/transcript.h"

namespace velm::providers::openai {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;

constexpr auto kFirstSilence = 250ms;     // after a flush and after each PCM buffer
constexpr auto kSilenceEvery = 200ms;     // between zero chunks
constexpr auto kSilenceWindow = 3s;       // zero chunks only this long after a flush
constexpr auto kDrainWindow = 500ms;      // for session.closed after session.close
constexpr auto kCloseFrameLimit = 300ms;  // for the close frame
constexpr auto kFailureWait = 300ms;      // after reporting a write failure
constexpr std::size_t kFrameQueue = 1;    // frames read ahead of the reader

const auto& session_log() {
  static const auto log = velm::log::logger("velm_providers::openai::session");
  return log;
}

// Sends everything the session needs after the handshake. main_loop returns either a send error,
// which run reports to the reader, or nothing, after which closing ends the session.
class Uplink {
 public:
  Uplink(std::shared_ptr<ConnectionShare> connection, runtime::Receiver<UplinkAudio> uplink,
         runtime::Receiver<SessionControl> control, runtime::Sender<UplinkSignal> signals,
         runtime::CancellationToken cancel, std::shared_ptr<runtime::Clock> clock)
      : connection_(std::move(connection)),
        uplink_(std::move(uplink)),
        control_(std::move(control)),
        signals_(std::move(signals)),
        cancel_(std::move(cancel)),
        clock_(std::move(clock)) {}

  runtime::Async<void> run() {
    // Set up first so that every way out of run, the failure path included, cancels the token and
    // wakes the reader.
    runtime::CancelOnExit cancel_on_exit(cancel_);
    if (auto failure = co_await main_loop()) {
      UplinkSignal failed = signal::WriteFailed{std::move(*failure)};
      (void)co_await signals_.send(std::move(failed));
      // Leaving cancels the session, so the reader first gets time to take the error. The wait
      // ends early once the reader has finished and cancelled the token itself. Nothing more is
      // sent on the broken connection, so closing is skipped.
      co_await runtime::ready(cancel_.when_cancelled(), runtime::deadline(clock_->now() + kFailureWait));
      co_return;
    }
    co_await closing();
  }

 private:
  // Runs until the session closes; the error when sending failed.
  runtime::Async<std::optional<ProviderError>> main_loop() {
    // Each pass handles one thing and waits again, in the order cancellation, control, audio,
    // silence. A Close can therefore overtake audio that is still queued, which is why closing
    // drains the queue.
    for (;;) {
      // Named before the wait: GCC 12 miscompiles conditional expressions
      // inside a co_await expression.
      const runtime::Event silence_due = next_silence_ ? runtime::deadline(*next_silence_) : runtime::Event{};
      // The wait does not say what woke it, so each source is polled below. With no silence
      // planned, an empty event takes the timer's place.
      co_await runtime::ready(cancel_.when_cancelled(), control_.when_readable(), uplink_.when_readable(), silence_due);
      // close_requested_ stays false here, so closing sends no session.close and goes straight to
      // the close frame.
      if (cancel_.is_cancelled()) co_return std::nullopt;
      if (auto message = control_.take()) {
        if (std::holds_alternative<control::Close>(*message)) {
          close_requested_ = true;
          co_return std::nullopt;
        }
        if (std::holds_alternative<control::Flush>(*message)) {
          if (auto failure = co_await flush()) co_return failure;
        } else {
          velm::log::debug(*session_log(), "glossary update ignored (unsupported)", kv("provider", "openai"));
        }
        continue;
      }
      auto audio = uplink_.take();
      if (audio) {
        // Real audio postpones silence that is already planned but does not start any: before the
        // first flush next_silence_ is empty. The end of the window is not moved.
        if (next_silence_) next_silence_ = clock_->now() + kFirstSilence;
        if (auto failure = co_await append(*audio)) co_return failure;
        continue;
      }
      // A closed audio channel is treated like a Close message: what is still pending is sent and
      // the session ends in order.
      if (audio.closed()) {
        close_requested_ = true;
        co_return std::nullopt;
      }
      const auto now = clock_->now();
      // With a flush at 0 ms, punctual wake-ups and no new audio, zero chunks go out at 250, 450
      // and so on up to 2850 ms. The next is due at 3050, past the 3000 ms window, so the timer is
      // cleared and silence stops until another flush.
      if (next_silence_ && now >= *next_silence_) {
        if (now < silence_window_end_) {
          if (auto failure = co_await send_chunk(zero_chunk())) co_return failure;
          next_silence_ = now + kSilenceEvery;
        } else {
          next_silence_.reset();
        }
      }
    }
  }

  // Everything queued before the flush goes out first, and only then is Flushed signalled, so the
  // reader does not hear of the flush before its audio was sent.
  runtime::Async<std::optional<ProviderError>> flush() {
    if (auto failure = co_await drain()) co_return failure;
    // append leaves less than a whole chunk behind; without this step it would sit there until
    // more audio came.
    if (const auto rest = chunker_.take_rest(kChunkBytes); !rest.empty()) {
      if (auto failure = co_await send_chunk(rest)) co_return failure;
    }
    // Read after the sends, so a slow connection does not eat into the silence window.
    const auto now = clock_->now();
    silence_window_end_ = now + kSilenceWindow;
    next_silence_ = now + kFirstSilence;
    UplinkSignal flushed = signal::Flushed{};
    (void)co_await signals_.send(std::move(flushed));
    co_return std::nullopt;
  }

  // Sends every whole chunk of the pending audio.
  runtime::Async<std::optional<ProviderError>> append(const UplinkAudio& audio) {
    chunker_.append(audio);
    // An empty chunk means that less than a whole one is left. The rest stays in chunker_ and is
    // joined by the next buffer.
    for (auto chunk = chunker_.take_chunk(); !chunk.empty(); chunk = chunker_.take_chunk()) {
      if (auto failure = co_await send_chunk(chunk)) co_return failure;
    }
    co_return std::nullopt;
  }

  // Takes every buffer already queued, without waiting.
  runtime::Async<std::optional<ProviderError>> drain() {
    // Stops when nothing is queued, whether the channel is still open or already closed.
    while (auto audio = uplink_.take()) {
      if (auto failure = co_await append(*audio)) co_return failure;
    }
    co_return std::nullopt;
  }

  runtime::Async<std::optional<ProviderError>> send_chunk(std::span<const std::uint8_t> pcm) {
    audio_.clear();
    base64_encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()), audio_);
    std::string text;
    // The JSON around the payload takes 55 characters, so 64 extra bytes hold the whole message
    // without growing the string.
    text.reserve(audio_.size() + 64);
    openai_event_json(AudioAppend{std::move(audio_)}, text);
    // The string was moved from and its content is unspecified, so it is put back to a known empty
    // state.
    audio_ = std::string();
    co_return co_await (**connection_).send_text(std::move(text));
  }

  std::span<const std::uint8_t> zero_chunk() {
    // Fills the buffer on the first call; later calls find it at full size and change nothing.
    zeros_.resize(kChunkBytes, 0);
    return zeros_;
  }

  // An orderly close runs in steps: queued audio, the remaining partial chunk, session.close, the
  // CloseSent signal, then a wait for the server. A failed send skips the steps after it and is
  // not signalled to the reader. The close frame is tried in each case, also after a cancellation.
  runtime::Async<void> closing() {
    if (close_requested_ && !cancel_.is_cancelled()) {
      // The send methods return an error or nothing, so the negation turns "no error" into true.
      bool sent = !co_await drain();
      if (sent) {
        if (const auto rest = chunker_.take_rest(kChunkBytes); !rest.empty()) sent = !co_await send_chunk(rest);
      }
      if (sent) {
        std::string close = openai_event_json(SessionClose{});
        sent = !co_await (**connection_).send_text(std::move(close));
      }
      if (sent) {
        UplinkSignal close_sent = signal::CloseSent{};
        (void)co_await signals_.send(std::move(close_sent));
        // Gives the server time to deliver its last events. When session.closed arrives the reader
        // finishes and cancels the token, which ends the wait before the full 500 ms.
        co_await runtime::ready(cancel_.when_cancelled(), runtime::deadline(clock_->now() + kDrainWindow));
      }
    }
    runtime::Async<void> close_frame = connection_->get()->close(1000, std::string("client closed"));
    const runtime::TimePoint limit = clock_->now() + kCloseFrameLimit;
    // Bounded, so that a peer that does not respond cannot hold the task open.
    co_await run_void_until(std::move(close_frame), limit);
  }

  std::shared_ptr<ConnectionShare> connection_;
  runtime::Inbox<UplinkAudio> uplink_;
  runtime::Inbox<SessionControl> control_;
  runtime::Sender<UplinkSignal> signals_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<runtime::Clock> clock_;

  PcmChunker chunker_{kChunkBytes};    // PCM received and not yet sent
  std::vector<std::uint8_t> zeros_;    // the silence chunk
  std::string audio_;                  // base64 of one chunk
  bool close_requested_ = false;
  // Only meaningful while next_silence_ is set; flush sets both together.
  runtime::TimePoint silence_window_end_{};
  std::optional<runtime::TimePoint> next_silence_;
};

// Shows a missing value apart from an empty one in the format warning: pcm16 gives Some("pcm16"),
// an absent value gives None.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : "None";
}
std::string optional_debug(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// Turns frames, uplink signals and timers into provider events. The loop only records in end_ why
// it stopped; finish alone decides whether that was an error and sends the last events.
class Reader {
 public:
  Reader(std::shared_ptr<ConnectionShare> connection, runtime::Sender<ProviderEvent> events,
         runtime::Receiver<UplinkSignal> signals, runtime::CancellationToken cancel, std::string label, bool speak,
         std::shared_ptr<runtime::Clock> clock)
      : connection_(std::move(connection)),
        events_(std::move(events)),
        signals_(std::move(signals)),
        cancel_(std::move(cancel)),
        segmenter_(std::move(label)),
        speak_(speak),
        clock_(std::move(clock)) {}

  runtime::Async<void> run() {
    runtime::CancelOnExit cancel_on_exit(cancel_);
    auto [frames_tx, frames_rx] = runtime::channel<WsRead>(kFrameQueue);
    frames_ = runtime::Inbox(std::move(frames_rx));
    runtime::Runtime* rt = co_await runtime::current_runtime();
    // Reading runs in a coroutine of its own, so that the main loop can wait for frames together
    // with signals, cancellation and timers. The queue of one frame holds the pump back when the
    // loop falls behind.
    rt->spawn(frame_pump(connection_->get(), std::move(frames_tx)));
    co_await main_loop();
    // Runs for each end reason and before the guard above cancels the token, so the final events
    // go out first when the reader is the one that ends the session.
    co_await finish();
  }

 private:
  // Why the loop ended. Stopped and ReceiverGone lead to a plain close; the other three become an
  // error, unless session.close had already been sent.
  struct Stopped {};
  struct ReceiverGone {};
  struct ServerClosed {};
  struct ConnectionClosed {
    std::uint16_t code;
    std::string reason;
  };
  struct FailedWith {
    ProviderError error;
  };
  using EndReason = std::variant<Stopped, ReceiverGone, ServerClosed, ConnectionClosed, FailedWith>;

  runtime::Async<void> main_loop() {
    for (;;) {
      std::optional<runtime::TimePoint> timer = segmenter_.next_deadline();
      // One timer serves two deadlines, so the earlier wins: with a segment due in 800 ms and the
      // drain window ending in 500 ms, the loop wakes after 500.
      if (drain_deadline_ && (!timer || *drain_deadline_ < *timer)) timer = drain_deadline_;
      const runtime::Event timer_due = timer ? runtime::deadline(*timer) : runtime::Event{};
      co_await runtime::ready(signals_.when_readable(), cancel_.when_cancelled(), events_.when_closed(),
                              frames_.when_readable(), timer_due);
      // Signals come before the cancellation check, because the uplink reports a write failure and
      // then cancels; checked the other way round, the error could be lost and the end look
      // normal.
      if (auto signal = signals_.take()) {
        if (auto* failed = std::get_if<signal::WriteFailed>(&*signal)) {
          end_ = FailedWith{std::move(failed->error)};
          co_return;
        }
        if (std::holds_alternative<signal::Flushed>(*signal)) {
          segmenter_.set_flushed(true);
        } else {
          // CloseSent arrives here. From now on the loop waits only this long for session.closed,
          // and finish treats the end as wanted.
          drain_deadline_ = clock_->now() + kDrainWindow;
        }
        continue;
      }
      // Before the cancellation: the uplink's own wait for the window ends
      // at the same instant, and its close cancels the session.
      if (drain_deadline_ && clock_->now() >= *drain_deadline_) {
        velm::log::warn(*session_log(), "no session.closed within the drain window", kv("provider", "openai"));
        end_ = Stopped{};
        co_return;
      }
      if (cancel_.is_cancelled()) {
        end_ = Stopped{};
        co_return;
      }
      if (events_.is_closed()) {
        receiver_gone();
        co_return;
      }
      // One frame for each pass, so signals and cancellation are looked at again between frames
      // even when the server sends without pause.
      if (auto frame = frames_.take()) {
        const bool going_on = co_await handle_frame(std::move(*frame));
        if (!going_on) co_return;
        continue;
      } else if (frame.closed()) {
        end_ = ConnectionClosed{1006, "connection lost"};  // the pump died
        co_return;
      }
      const auto now = clock_->now();
      const auto due = segmenter_.next_deadline();
      // Something else may have caused the wake-up, so the deadline is compared with the clock
      // again. A waiting frame was handled before this, so its text still reaches the segmenter
      // ahead of the timeout.
      if (due && now >= *due) {
        std::vector<ProviderEvent> out;
        segmenter_.on_deadline(now, out);
        const bool delivered = co_await deliver(std::move(out));
        if (!delivered) co_return;
      }
    }
  }

  void receiver_gone() {
    velm::log::debug(*session_log(), "stream handle dropped", kv("provider", "openai"));
    end_ = ReceiverGone{};
  }

  // Sends the events of one step; false (and the end) when they cannot go.
  runtime::Async<bool> deliver(std::vector<ProviderEvent> out) {
    bool delivered = true;
    // Nothing to send counts as delivered, so a server event that yields no output keeps the loop
    // going.
    if (!out.empty()) delivered = co_await send_events(events_, cancel_, std::move(out));
    if (!delivered) receiver_gone();
    co_return delivered;
  }

  // False when the loop must end.
  runtime::Async<bool> handle_frame(WsRead frame) {
    switch (frame.kind) {
      case WsRead::Kind::close:
        end_ = ConnectionClosed{frame.close_code, std::move(frame.close_reason)};
        co_return false;
      case WsRead::Kind::end:
        // 1006 is the WebSocket code for a connection that ended without a close frame. It is
        // never sent by a peer, so it is filled in here for the classifier.
        end_ = ConnectionClosed{1006, "connection lost"};
        co_return false;
      case WsRead::Kind::failed:
        end_ = FailedWith{std::move(frame.error)};
        co_return false;
      case WsRead::Kind::text:
      case WsRead::Kind::binary:
        break;
    }
    auto parsed = parse_server_event(frame_text(frame));
    std::vector<ProviderEvent> out;
    if (!parsed) {
      velm::log::warn(*session_log(), "unparseable server event", kv("provider", "openai"),
                      kv("error", parsed.error().message));
      // One bad message costs a warning, not the session.
      out.emplace_back(event::Warning{"openai sent an unparseable event: " + parsed.error().message});
      const bool delivered = co_await deliver(std::move(out));
      co_return delivered;
    }
    const auto now = clock_->now();
    if (auto* error = std::get_if<Error>(&*parsed)) {
      const ErrorDetail& d = error->error;
      // An error event does not end the session. It is remembered, because it explains a
      // connection close that may follow better than the close code does.
      last_error_ = classify_openai_error(
          {d.type.value_or(""), d.message.value_or(""), d.code, d.param});
      out.emplace_back(event::Warning{"openai error: " + last_error_->display()});
    } else if (std::holds_alternative<SessionClosed>(*parsed)) {
      end_ = ServerClosed{};
      co_return false;
    } else if (auto* input = std::get_if<InputTranscriptDelta>(&*parsed)) {
      segmenter_.push_delta(TranscriptSide::source, input->delta, now, out);
    } else if (auto* output = std::get_if<OutputTranscriptDelta>(&*parsed)) {
      segmenter_.push_delta(TranscriptSide::target, output->delta, now, out);
    } else if (auto* audio = std::get_if<OutputAudioDelta>(&*parsed)) {
      audio_delta(*audio, out);
    }
    // Events without a branch above, such as session.updated or Unknown, get here with an empty
    // list and change nothing.
    const bool delivered = co_await deliver(std::move(out));
    co_return delivered;
  }

  // Absent members count as matching, and a mismatch only warns, once in a session; the audio is
  // still passed on. A rate of 48000 with nothing else stated reads "openai audio format None
  // Some(48000) Hz xNone, expected pcm16 24000 Hz mono".
  void audio_delta(const OutputAudioDelta& audio, std::vector<ProviderEvent>& out) {
    const bool wrong = (audio.sample_rate && *audio.sample_rate != 24000) || (audio.channels && *audio.channels != 1) ||
                       (audio.format && *audio.format != "pcm16");
    if (wrong && !format_warned_) {
      format_warned_ = true;
      out.emplace_back(event::Warning{fmt::format("openai audio format {} {} Hz x{}, expected pcm16 {} Hz mono",
                                                  optional_debug(audio.format), optional_debug(audio.sample_rate),
                                                  optional_debug(audio.channels), 24000)});
    }
    // Placed after the format check, so the warning appears even when speech is off, while the
    // decoding work is saved.
    if (!speak_) return;
    auto pcm = base64_decode(audio.delta);
    if (!pcm) {
      out.emplace_back(event::Warning{"openai audio delta is not valid base64: " + pcm.error()});
      return;
    }
    if (pcm->empty()) return;
    // The item id ties the audio to the translated text that the segmenter is growing at this
    // moment.
    out.emplace_back(event::Audio{segmenter_.growing_item_id(TranscriptSide::target),
                                  std::vector<std::uint8_t>(pcm->begin(), pcm->end())});
  }

  runtime::Async<void> finish() {
    std::vector<ProviderEvent> out;
    // Open transcript segments are completed first, so that their events come before Failed and
    // Closed.
    segmenter_.finish_all(clock_->now(), out);
    std::optional<ProviderError> error;
    // Set only after session.close went out. Whatever ended the loop then, even a lost connection,
    // is reported as a normal close.
    if (!drain_deadline_) {
      if (std::holds_alternative<ServerClosed>(end_)) {
        error = ProviderError{ProviderErrorKind::SessionEnded, "the server closed the session"};
      } else if (auto* closed = std::get_if<ConnectionClosed>(&end_)) {
        // The latest error event wins over the close code and reason, which are classified only
        // when no such event came.
        error = last_error_ ? *last_error_ : classify_provider_error({closed->code, closed->reason});
      } else if (auto* failed = std::get_if<FailedWith>(&end_)) {
        error = failed->error;
      }
    }
    if (error) {
      velm::log::warn(*session_log(), "session ended with an error", kv("provider", "openai"),
                      kv("error", error->display()));
      out.emplace_back(event::Failed{*error});
      // Closed comes last in both branches; after an error it follows Failed and repeats the
      // error's text.
      out.emplace_back(event::Closed{error->display()});
    } else {
      velm::log::info(*session_log(), "session closed", kv("provider", "openai"));
      out.emplace_back(event::Closed{"closed"});
    }
    (void)co_await send_events_bounded(events_, std::move(out));
  }

  std::shared_ptr<ConnectionShare> connection_;
  runtime::Sender<ProviderEvent> events_;
  runtime::Inbox<UplinkSignal> signals_;
  runtime::Inbox<WsRead> frames_;
  runtime::CancellationToken cancel_;
  TranscriptSegmenter segmenter_;
  bool speak_;
  std::shared_ptr<runtime::Clock> clock_;

  std::optional<ProviderError> last_error_;  // classification of the latest error event
  bool format_warned_ = false;
  // Serves both as a timer and as the mark that the client asked for the close.
  std::optional<runtime::TimePoint> drain_deadline_;
  EndReason end_ = Stopped{};
};

}  // namespace

// A text payload is moved out, so the caller must not read it from the frame again. Binary bytes
// need not be valid UTF-8 and are converted first, which leaves the frame as it was.
std::string frame_text(WsRead& frame) {
  if (frame.kind == WsRead::Kind::binary) return utf8_lossy(frame.payload);
  return std::move(frame.payload);
}

// Fetches the clock before building the Uplink, because a constructor cannot await. The object
// lives in this coroutine's frame and so outlasts each suspension of run.
runtime::Async<void> openai_uplink_task(std::shared_ptr<ConnectionShare> connection,
                                        runtime::Receiver<UplinkAudio> uplink,
                                        runtime::Receiver<SessionControl> control,
                                        runtime::Sender<UplinkSignal> signals, runtime::CancellationToken cancel) {
  std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  Uplink task(std::move(connection), std::move(uplink), std::move(control), std::move(signals), std::move(cancel),
              std::move(clock));
  co_await task.run();
}

// Built like the uplink task; when it returns, the final events have been offered to the receiver
// and the token is cancelled, which also stops the uplink.
runtime::Async<void> openai_reader_task(std::shared_ptr<ConnectionShare> connection,
                                        runtime::Sender<ProviderEvent> events,
                                        runtime::Receiver<UplinkSignal> signals, runtime::CancellationToken cancel,
                                        std::string label, bool speak) {
  std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  Reader task(std::move(connection), std::move(events), std::move(signals), std::move(cancel), std::move(label),
              speak, std::move(clock));
  co_await task.run();
}

}  // namespace velm::providers::openai
