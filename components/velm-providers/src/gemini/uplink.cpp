/*
 * Takes captured audio and control messages from queues and writes them to the service as encoded
 * chunks. One loop handles one item at a time, and messages pass through a single point that
 * either sends them or stores them when there is no working writer. Stored messages are replayed
 * as soon as the session task hands over a new connection, before further audio is taken, so the
 * order of the audio is kept. A flush, a pause or the end of the input ends the audio stream; when
 * the task ends, it closes its connection and cancels the session.
 */
#include "gemini/session.h"

#include "kit/task_util.h"
#include "velm/shared-types/log.h"

namespace velm::providers::gemini {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;

constexpr auto kIdleStreamEnd = 1s;       // no audio this long ends the audio stream
constexpr auto kCloseWriterLimit = 300ms;  // close frame and close of a write half
constexpr auto kFinishWait = 500ms;       // for the session to end after the input ended

const auto& session_log() {
  static const auto log = velm::log::logger("velm_providers::gemini::session");
  return log;
}

}  // namespace

GeminiUplink::GeminiUplink(ConnectionRef writer, runtime::Receiver<ConnectionRef> writers,
                           runtime::Receiver<UplinkAudio> uplink, runtime::Receiver<SessionControl> control,
                           runtime::Sender<UplinkNotice> notices, runtime::CancellationToken cancel,
                           std::shared_ptr<runtime::Clock> clock)
    : writer_(std::move(writer)),
      writers_(std::move(writers)),
      uplink_(std::move(uplink)),
      control_(std::move(control)),
      notices_(std::move(notices)),
      cancel_(std::move(cancel)),
      clock_(std::move(clock)) {}

// The order of the checks matters. Cancellation wins over pending work, and a new writer comes
// before audio so that the backlog goes out first. Control messages also come before queued audio,
// which is why flush() and finish() empty that queue themselves.
runtime::Async<void> GeminiUplink::run() {
  runtime::CancelOnExit cancel_on_exit(cancel_);
  while (!finishing_) {
    // Named before the wait: GCC 12 miscompiles conditional expressions
    // inside a co_await expression.
    const runtime::Event idle_ready = last_audio_ ? runtime::deadline(*last_audio_ + kIdleStreamEnd) : runtime::Event{};
    co_await runtime::ready(cancel_.when_cancelled(), writers_.when_readable(), control_.when_readable(),
                            uplink_.when_readable(), idle_ready);
    if (cancel_.is_cancelled()) {
      co_await close_writer(std::exchange(writer_, nullptr));
      co_return;
    }
    if (auto writer = writers_.take()) {
      co_await hand_over(std::move(*writer));
      continue;
    }
    if (auto message = control_.take()) {
      if (std::holds_alternative<control::Flush>(*message)) {
        co_await flush();
      } else if (std::holds_alternative<control::Close>(*message)) {
        finishing_ = true;
      } else {
        velm::log::debug(*session_log(), "glossary update ignored (unsupported)", kv("provider", "gemini"));
      }
      continue;
    }
    auto audio = uplink_.take();
    if (audio) {
      // Idle time counts from the audio's arrival, not from the end of its send.
      last_audio_ = clock_->now();
      co_await push_uplink_audio(*audio);
      continue;
    }
    if (audio.closed()) {
      // The audio's sender is gone, which ends the input just as a Close does.
      finishing_ = true;
      continue;
    }
    if (last_audio_ && clock_->now() >= *last_audio_ + kIdleStreamEnd) {
      co_await end_audio_stream();
      // Clearing the time makes one pause send one end of stream; the next audio starts the
      // measurement again.
      last_audio_.reset();
    }
  }
  co_await finish();
}

// A remainder stays in the chunker for the next call: 7000 bytes give two chunks of 3200 and leave
// 600.
runtime::Async<void> GeminiUplink::push_uplink_audio(std::span<const std::uint8_t> pcm) {
  chunker_.append(pcm);
  for (auto chunk = chunker_.take_chunk(); !chunk.empty(); chunk = chunker_.take_chunk()) {
    co_await send_audio_chunk(chunk);
  }
}

runtime::Async<void> GeminiUplink::send_audio_chunk(std::span<const std::uint8_t> chunk) {
  std::string message;
  gemini_audio_chunk_json(chunk, message);
  co_await buffer_message(std::move(message), chunk.size());
}

runtime::Async<void> GeminiUplink::end_audio_stream() {
  if (const auto rest = chunker_.take_rest(); !rest.empty()) co_await send_audio_chunk(rest);
  std::string stream_end = gemini_message_json(RealtimeInput{std::nullopt, true});
  co_await buffer_message(std::move(stream_end), 0);
}

// The backlog holds entries only while there is no writer, apart from the replay in hand_over(). A
// direct send therefore cannot overtake older audio.
runtime::Async<void> GeminiUplink::buffer_message(std::string message, std::uint64_t pcm_bytes) {
  if (writer_) {
    // A copy goes out: the message must survive a failed send for the backlog.
    auto failure = co_await (**writer_).send_text(message);
    if (!failure) co_return;
    velm::log::debug(*session_log(), "write failed; buffering audio", kv("provider", "gemini"),
                     kv("error", failure->display()));
    // Later messages go straight to the backlog, without another try on the broken connection,
    // until a replacement arrives.
    writer_.reset();
  }
  backlog_.push_back(Entry{std::move(message), pcm_bytes});
  backlog_bytes_ += pcm_bytes;
  // The limit equals 100 full chunks of 3200 bytes; the 101st makes 323200, and dropping the
  // oldest brings it back to 320000. End-of-stream entries carry 0 bytes, so one at the front is
  // removed without lowering the total and the loop goes on.
  while (backlog_bytes_ > kBacklogLimit && !backlog_.empty()) {
    backlog_bytes_ -= backlog_.front().pcm_bytes;
    backlog_.pop_front();
    if (!backlog_full_warned_) {
      backlog_full_warned_ = true;
      velm::log::warn(*session_log(), "reconnect backlog full; dropping oldest audio", kv("provider", "gemini"));
    }
  }
}

// The previous connection's write half is closed before the replay starts, with a time limit, so
// it cannot hold the stored audio back for long.
runtime::Async<void> GeminiUplink::hand_over(ConnectionRef writer) {
  ConnectionRef previous = std::exchange(writer_, std::move(writer));
  if (previous) co_await close_writer(std::move(previous));
  // Oldest first; an entry leaves the backlog only once it went out.
  while (!backlog_.empty()) {
    const auto failure = co_await (**writer_).send_text(backlog_.front().message);
    if (failure) {
      // The entry that failed stays at the front with its bytes still counted, so the next writer
      // begins with it.
      writer_.reset();
      co_return;
    }
    backlog_bytes_ -= backlog_.front().pcm_bytes;
    backlog_.pop_front();
  }
  // Reset after a complete replay, so the warning appears at most once per outage even if several
  // replacements fail.
  backlog_full_warned_ = false;
}

runtime::Async<void> GeminiUplink::drain_queued_audio() {
  while (auto audio = uplink_.take()) co_await push_uplink_audio(*audio);
}

// Audio queued before the flush was taken belongs to this turn, so it goes out before the end of
// stream. The notice comes last, when that has been sent or stored.
runtime::Async<void> GeminiUplink::flush() {
  co_await drain_queued_audio();
  co_await end_audio_stream();
  last_audio_.reset();
  (void)co_await notices_.send(UplinkNotice::TurnEnded);
}

runtime::Async<void> GeminiUplink::finish() {
  if (!cancel_.is_cancelled()) {
    co_await drain_queued_audio();
    co_await end_audio_stream();
    (void)co_await notices_.send(UplinkNotice::InputFinished);
    // The connection stays open for up to 500 ms after the notice, leaving the session time to
    // read the last results and cancel the token itself.
    co_await runtime::ready(cancel_.when_cancelled(), runtime::deadline(clock_->now() + kFinishWait));
  }
  co_await close_writer(std::exchange(writer_, nullptr));
}

// Accepts an empty reference, as after a failed write. The time limit keeps an unresponsive peer
// from blocking the task; 1000 is the WebSocket code for a normal closure.
runtime::Async<void> GeminiUplink::close_writer(ConnectionRef writer) {
  if (!writer) co_return;
  // Errors are of no interest here: the connection is being let go.
  std::string reason = "client closed";
  auto closing = writer->get()->close(1000, std::move(reason));
  co_await run_void_until(std::move(closing), clock_->now() + kCloseWriterLimit);
}

runtime::Async<void> gemini_uplink_task(runtime::CancellationToken cancel, ConnectionRef writer,
                                        runtime::Receiver<ConnectionRef> writers,
                                        runtime::Receiver<UplinkAudio> uplink,
                                        runtime::Receiver<SessionControl> control,
                                        runtime::Sender<UplinkNotice> notices) {
  GeminiUplink task(std::move(writer), std::move(writers), std::move(uplink), std::move(control), std::move(notices),
                    std::move(cancel), co_await runtime::current_clock());
  co_await task.run();
}

}  // namespace velm::providers::gemini
