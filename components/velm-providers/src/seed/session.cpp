/*
 * Runs an open session as two coroutine tasks over one WebSocket. Audio and control messages from
 * the engine enter the sending half, which encodes them as requests. A pump task reads the socket
 * into a small channel, from which the receiving half decodes frames and delivers the normalizer's
 * events. Whichever half ends first cancels the shared stop token and so wakes the other: the
 * sender in close(), the receiver through CancelOnExit. The connection and the end marker are
 * owned jointly, because either half may outlive the other.
 */
#include "seed/session.h"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "kit/delivery.h"
#include "kit/task_util.h"
#include "seed/provider.h"
#include "velm/shared-types/log.h"

namespace velm::providers::seed {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

// Upper bound on closing the WebSocket, so that a server that does not answer cannot hold the
// sending task open.
constexpr auto kCloseAllowance = 300ms;
// Slots between the socket pump and the receiving loop; a single one keeps decoded work close to
// what the engine has taken.
constexpr std::size_t kFrameQueue = 1;

// The logger is created on first use and then shared; a function-local static is initialised once
// even when several threads arrive together.
const auto& session_log() {
  static const auto log = velm::log::logger("velm_providers::seed");
  return log;
}

// Held by both halves: the task has ended when the last one lets go.
struct TaskEnd {
  ~TaskEnd() { velm::log::info(*session_log(), "session task finished", kv("provider", "seed")); }
};

// Owns the ways in from the engine and the requests going out. A false from any of its bool
// coroutines means that nothing more can be sent, and travels up to main_loop, which returns so
// that run() reaches close().
class Sender {
 public:
  Sender(std::shared_ptr<ConnectionShare> connection, std::string session_id, std::string mode, SessionEnds ends,
         std::shared_ptr<TaskEnd> end)
      : connection_(std::move(connection)),
        session_id_(std::move(session_id)),
        mode_(std::move(mode)),
        uplink_(std::move(ends.uplink)),
        control_(std::move(ends.control)),
        events_(std::move(ends.events)),
        stop_(std::move(ends.cancel)),
        end_(std::move(end)) {
    // Room for one whole frame up front: pending_ never grows past that and clear() keeps the
    // capacity, so buffering audio does not reallocate.
    pending_.reserve(kFrameBytes);
  }

  runtime::Async<void> run() {
    // close() follows however the loop ended, be it a stop, a failed send or a regular finish, so
    // the receiving half is released in each case.
    co_await main_loop();
    co_await close();
  }

 private:
  runtime::Async<void> main_loop() {
    for (;;) {
      // Named before the wait: GCC 12 miscompiles conditional expressions
      // inside a co_await expression.
      const runtime::Event audio_ready = uplink_open_ ? uplink_.when_readable() : runtime::Event{};
      co_await runtime::ready(stop_.when_cancelled(), control_.when_readable(), audio_ready);
      // The stop is looked at before the channels: once it is set, queued control messages and
      // audio are left unread.
      if (stop_.is_cancelled()) co_return;
      // Control is tried before audio and the loop restarts after each message, so a flush or a
      // glossary update does not wait behind a backlog of buffers.
      auto message = control_.try_recv();
      if (message) {
        const bool going_on = co_await on_control(std::move(*message));
        if (!going_on) co_return;
        continue;
      }
      // An engine that dropped the control channel is treated like one that asked to finish: the
      // remainder and EndSession still go out.
      if (message.error() == runtime::RecvError::closed) {
        co_await finish();
        co_return;
      }
      if (!uplink_open_) continue;
      auto audio = uplink_.try_recv();
      if (audio) {
        const bool sent = co_await on_audio(*audio);
        if (!sent) co_return;
      } else if (audio.error() == runtime::RecvError::closed) {
        // A closed uplink does not end the session, since control messages may still come. The
        // flag takes it out of the wait; a closed channel would otherwise keep waking the loop for
        // nothing.
        uplink_open_ = false;
      }
    }
  }

  // False when the sending half must close.
  runtime::Async<bool> on_control(SessionControl message) {
    // The message was taken by value and lives in this coroutine's frame, so the reference to its
    // terms stays valid while update_corpus is suspended.
    if (auto* update = std::get_if<control::UpdateGlossary>(&message)) {
      const bool sent = co_await update_corpus(update->terms);
      co_return sent;
    }
    if (std::holds_alternative<control::Flush>(message)) {
      const bool sent = co_await commit();
      co_return sent;
    }
    // Whatever is neither an update nor a flush ends the session.
    co_await finish();
    co_return false;
  }

  runtime::Async<bool> update_corpus(const std::vector<GlossaryEntry>& terms) {
    SeedCorpus glossary = build_seed_corpus(terms);
    // The warning is best effort: the result of try_send is ignored, so a full event channel
    // cannot delay the update itself.
    if (glossary.dropped > 0) {
      (void)events_.try_send(event::Warning{
          fmt::format("seed: glossary truncated to {} entries ({} dropped)", kGlossaryLimit, glossary.dropped)});
    }
    TranslateRequest r = request(kUpdateCorpus);
    // An empty corpus clears the service's glossary.
    RequestParams& params = r.request.emplace();
    params.mode = mode_;
    params.corpus = glossary.corpus.value_or(Corpus{});
    const bool sent = co_await send(r);
    co_return sent;
  }

  // The pending remainder padded to a frame, then 1.04 s of silence, so
  // that the service hears the end of the utterance.
  runtime::Async<bool> commit() {
    // The remainder goes ahead of the silence to keep the speech in order. Afterwards pending_ is
    // empty, so audio that follows the flush starts a frame of its own and the session goes on.
    const bool padded = co_await send_padded_remainder();
    if (!padded) co_return false;
    for (std::size_t i = 0; i < kCommitFrames; ++i) {
      const bool sent = co_await send_frame(silence_);
      if (!sent) co_return false;
    }
    co_return true;
  }

  runtime::Async<void> finish() {
    const bool padded = co_await send_padded_remainder();
    if (!padded) co_return;
    const TranslateRequest end = request(kEndSession);
    const bool sent = co_await send(end);
    // The stop is still unset during this wait, so the receiving half keeps reading what the
    // service sends in reply to EndSession; only close() cancels it. A failed send skips the wait,
    // as no reply can be expected.
    if (sent) co_await wait_finish_grace(stop_, events_);
  }

  runtime::Async<bool> send_padded_remainder() {
    // With nothing pending no frame is sent, and that counts as success.
    if (pending_.empty()) co_return true;
    // Zero bytes are silence in PCM. With 880 bytes pending, 1680 zeros complete the frame of
    // 2560.
    pending_.resize(kFrameBytes, 0);
    const bool sent = co_await send_frame(pending_);
    pending_.clear();
    co_return sent;
  }

  // Frames go out as soon as they are whole; the rest waits for the next
  // buffer.
  runtime::Async<bool> on_audio(const UplinkAudio& audio) {
    // Example with an empty remainder: a buffer of 6000 bytes gives two direct frames (5120) and
    // leaves 880 pending. A next buffer of 2000 first gives 1680 to fill that frame, which is
    // sent, and its last 320 become the new remainder.
    std::span<const std::uint8_t> in(audio);
    while (!in.empty()) {
      // Whole frames are sent straight from the caller's buffer without a copy, but only while
      // nothing is pending; otherwise they would overtake older samples.
      if (pending_.empty() && in.size() >= kFrameBytes) {
        const bool sent = co_await send_frame(in.first(kFrameBytes));
        if (!sent) co_return false;
        in = in.subspan(kFrameBytes);
        continue;
      }
      const std::size_t take = std::min(kFrameBytes - pending_.size(), in.size());
      pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
      in = in.subspan(take);
      // Still short of a frame means that the input is used up, because take was limited by its
      // size.
      if (pending_.size() < kFrameBytes) break;
      const bool sent = co_await send_frame(pending_);
      // Cleared only after the send has returned, as the span passed to send_frame points into
      // this buffer, and before the result is checked, so the remainder stays below a frame on
      // failure too.
      pending_.clear();
      if (!sent) co_return false;
    }
    co_return true;
  }

  runtime::Async<bool> send_frame(std::span<const std::uint8_t> frame) {
    TranslateRequest r = request(kAudioFrame);
    // The request only borrows the samples; send() encodes them into a string of its own.
    r.source_audio.emplace().binary_data = frame;
    const bool sent = co_await send(r);
    co_return sent;
  }

  TranslateRequest request(std::uint32_t event) const {
    TranslateRequest r;
    r.session_id = session_id_;
    r.event = event;
    return r;
  }

  // A stop before or during the send gives up without a log line.
  runtime::Async<bool> send(const TranslateRequest& r) {
    if (stop_.is_cancelled()) co_return false;
    // The result is empty on success and holds the error otherwise.
    auto failure = co_await (**connection_).send_binary(seed_encode_request(r));
    if (!failure) co_return true;
    if (!stop_.is_cancelled()) {
      velm::log::warn(*session_log(), "send failed", kv("provider", "seed"), kv("error", failure->display()));
    }
    co_return false;
  }

  runtime::Async<void> close() {
    // Cancelled before the socket is closed, so the receiving half takes this as a close by the
    // client and sends its last events, instead of reporting a lost connection.
    stop_.cancel();
    runtime::Async<void> closing = connection_->get()->close(0, std::string());  // no code, no reason
    const auto clock = co_await runtime::current_clock();
    co_await run_void_until(std::move(closing), clock->now() + kCloseAllowance);
  }

  std::shared_ptr<ConnectionShare> connection_;
  std::string session_id_;
  std::string mode_;
  runtime::Receiver<UplinkAudio> uplink_;
  runtime::Receiver<SessionControl> control_;
  runtime::Sender<ProviderEvent> events_;
  runtime::CancellationToken stop_;
  std::shared_ptr<TaskEnd> end_;
  std::vector<std::uint8_t> pending_;  // fewer than a frame between buffers
  const std::vector<std::uint8_t> silence_ = std::vector<std::uint8_t>(kFrameBytes, 0);
  bool uplink_open_ = true;
};

// Turns socket frames into engine events. The normalizer decides when the session is over:
// deliver() asks it after each batch, and the loop ends once it reports finished.
class Receiver {
 public:
  Receiver(std::shared_ptr<ConnectionShare> connection, runtime::Sender<ProviderEvent> events,
           runtime::CancellationToken stop, SeedNormalizer normalizer, std::shared_ptr<TaskEnd> end)
      : connection_(std::move(connection)),
        events_(std::move(events)),
        stop_(std::move(stop)),
        normalizer_(std::move(normalizer)),
        end_(std::move(end)) {}

  runtime::Async<void> run() {
    // Set up first, so that any way out of run() cancels the stop and the sending half does not
    // wait on for an engine that is still talking.
    runtime::CancelOnExit stop_on_exit(stop_);
    auto [frames_tx, frames_rx] = runtime::channel<WsRead>(kFrameQueue);
    frames_ = std::move(frames_rx);
    runtime::Runtime* rt = co_await runtime::current_runtime();
    // The pump is spawned on the runtime, not into the TaskSet; its closing of the channel is what
    // the loop below sees when it ends.
    rt->spawn(frame_pump(connection_->get(), std::move(frames_tx)));
    co_await main_loop();
  }

 private:
  runtime::Async<void> main_loop() {
    for (;;) {
      co_await runtime::ready(stop_.when_cancelled(), frames_.when_readable());
      if (stop_.is_cancelled()) {
        std::vector<ProviderEvent> last = normalizer_.finish(std::nullopt, "closed by client");
        co_await send_final_events(std::move(last), events_);
        co_return;
      }
      auto frame = frames_.try_recv();
      // A wake-up without a frame goes back to waiting; a closed channel falls through with a
      // default WsRead.
      if (!frame && frame.error() != runtime::RecvError::closed) continue;
      WsRead read;  // a pump that ended reads as the end of the stream
      if (frame) read = std::move(*frame);
      std::vector<ProviderEvent> events = on_frame(read);
      const bool going_on = co_await deliver(std::move(events));
      if (!going_on) co_return;
    }
  }

  std::vector<ProviderEvent> on_frame(const WsRead& frame) {
    switch (frame.kind) {
      case WsRead::Kind::binary: {
        // Decodes into the reused response_, which holds no usable content after a failure. A bad
        // response costs only itself: no events are returned and the loop carries on.
        auto decoded = seed_decode_response(frame.payload, response_);
        if (!decoded) {
          velm::log::warn(*session_log(), "skipping undecodable response", kv("provider", "seed"),
                          kv("error", decoded.error().description));
          return {};
        }
        return normalizer_.normalize(response_);
      }
      case WsRead::Kind::text:
        velm::log::warn(*session_log(), "skipping unexpected text frame", kv("provider", "seed"));
        return {};
      case WsRead::Kind::close: {
        // 1005 is the WebSocket code for a close frame that carried no status, so there is nothing
        // to show. Otherwise code and reason are joined, 1000 and "bye" giving "1000 bye".
        const std::string detail =
            frame.close_code == 1005 ? std::string() : fmt::format("{} {}", frame.close_code, frame.close_reason);
        return normalizer_.finish(ProviderError{K::SessionEnded, "server closed the connection: " + detail},
                                  "closed by server");
      }
      case WsRead::Kind::end:
        return normalizer_.finish(ProviderError{K::Network, "connection closed"}, "connection closed");
      case WsRead::Kind::failed:
        return normalizer_.finish(ProviderError{K::Network, frame.error.message}, "connection lost");
    }
    return {};
  }

  // False when the loop must end.
  runtime::Async<bool> deliver(std::vector<ProviderEvent> events) {
    DeliveryOutcome outcome = co_await deliver_events(std::move(events), events_, stop_);
    switch (outcome.kind) {
      case DeliveryOutcome::Kind::delivered: co_return !normalizer_.finished();
      case DeliveryOutcome::Kind::receiver_closed: co_return false;
      case DeliveryOutcome::Kind::cancelled: {
        auto last = normalizer_.finish(std::nullopt, "closed by client");
        // Events that were not delivered before the stop go ahead of the closing ones, so the
        // engine still sees them in order.
        outcome.rest.insert(outcome.rest.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
        co_await send_final_events(std::move(outcome.rest), events_);
        co_return false;
      }
    }
    co_return false;
  }

  std::shared_ptr<ConnectionShare> connection_;
  runtime::Sender<ProviderEvent> events_;
  runtime::Receiver<WsRead> frames_;
  runtime::CancellationToken stop_;
  SeedNormalizer normalizer_;
  TranslateResponse response_;  // reused: its speech buffer keeps its capacity
  std::shared_ptr<TaskEnd> end_;
};

// Everything is taken by value, so it lives in this coroutine's frame together with the Sender,
// whose own coroutines refer to it through a plain this pointer.
runtime::Async<void> run_sender(std::shared_ptr<ConnectionShare> connection, std::string session_id, std::string mode,
                                SessionEnds ends, std::shared_ptr<TaskEnd> end) {
  Sender sender(std::move(connection), std::move(session_id), std::move(mode), std::move(ends), std::move(end));
  co_await sender.run();
}

runtime::Async<void> run_receiver(std::shared_ptr<ConnectionShare> connection, runtime::Sender<ProviderEvent> events,
                                  runtime::CancellationToken stop, SeedNormalizer normalizer,
                                  std::shared_ptr<TaskEnd> end) {
  Receiver receiver(std::move(connection), std::move(events), std::move(stop), std::move(normalizer), std::move(end));
  co_await receiver.run();
}

}  // namespace

void spawn_seed_session(runtime::TaskSet& tasks, SessionEnds ends, SeedSessionInput input) {
  auto end = std::make_shared<TaskEnd>();
  auto connection = std::make_shared<ConnectionShare>(std::move(input.connection));
  // Copied for the receiver before the whole of ends is moved into the sender; the two copies of
  // the token act as one signal.
  runtime::Sender<ProviderEvent> events = ends.events;
  runtime::CancellationToken stop = ends.cancel;
  tasks.spawn(run_receiver(connection, std::move(events), std::move(stop), std::move(input.normalizer), end));
  tasks.spawn(run_sender(std::move(connection), std::move(input.session_id), std::move(input.mode), std::move(ends),
                         std::move(end)));
}

}  // namespace velm::providers::seed
