/*
 * Runs one live session as two coroutines that share the connection, a cancellation token and the
 * ping counters. The sender waits on cancellation, a periodic tick, the control channel and the
 * audio channel, and it alone writes events and pings to the socket. The receiver takes frames
 * from a pump task, has the normalizer turn them into provider events and delivers those. Either
 * half cancels the shared token when it ends, which stops the other. Pongs come back through a
 * handler that updates the counters, and the sender reads these at its tick to judge the link.
 */
#include "qwen/session.h"

#include <fmt/format.h>

#include "kit/base64.h"
#include "kit/delivery.h"
#include "kit/task_util.h"
#include "qwen/messages.h"
#include "qwen/normalize.h"
#include "velm/shared-types/log.h"
#include "velm/velm-runtime/inbox.h"

namespace velm::providers::qwen {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

constexpr auto kTick = 500ms;
constexpr auto kPingEvery = 2s;
constexpr auto kSendBlockedLimit = 2s;
// Compared with an estimate, buffers queued times the length of the last one: at 20 ms a buffer
// the limit is reached with 40 waiting.
constexpr std::uint64_t kWaitingAudioLimitMs = 800;
constexpr auto kPongLimit = 4s;
constexpr auto kRoundTripLimit = 1500ms;
// A reason for degradation must hold at each tick for this long before the sender acts, so one
// slow moment does not end a session.
constexpr auto kDegradedFor = 3s;
constexpr auto kCloseAllowance = 300ms;
// With room for a single frame, a receiver that is waiting to deliver events also holds back the
// pump instead of letting frames pile up.
constexpr std::size_t kFrameQueue = 1;

const auto& session_log() {
  static const auto log = velm::log::logger("velm_providers::qwen");
  return log;
}

// Clamps a negative duration to 0, since the cast to unsigned would turn it into a huge count.
// 1500 ms gives 1500000.
std::uint64_t micros(runtime::Duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
}

// The ping exchange, shared by the two halves.
struct Keepalive {
  explicit Keepalive(runtime::TimePoint at) : started(at) {}
  std::atomic<std::uint64_t> pings_sent{0};
  std::atomic<std::uint64_t> last_ping_sent_us{0};
  std::atomic<std::uint64_t> pongs_acked{0};
  std::atomic<std::uint64_t> last_rtt_us{0};
  const runtime::TimePoint started;

  // At most one ping is in flight, because the sender starts no new one while this is true.
  bool outstanding() const { return pings_sent.load() > 0 && pongs_acked.load() < pings_sent.load(); }
};

// Owns the upward half. Its methods run in a single coroutine, so the plain fields need no
// locking; only the keep-alive counters, the transport state and the token are shared. A step that
// returns false leads out of main_loop and into wind_down.
class Sender {
 public:
  Sender(std::shared_ptr<ConnectionShare> connection, OpusUplink encoder, SessionEnds ends,
         std::shared_ptr<Keepalive> keepalive, std::shared_ptr<TransportState> fallback,
         std::shared_ptr<runtime::Clock> clock)
      : connection_(std::move(connection)),
        encoder_(std::move(encoder)),
        uplink_(std::move(ends.uplink)),
        control_(std::move(ends.control)),
        events_(std::move(ends.events)),
        cancel_(std::move(ends.cancel)),
        keepalive_(std::move(keepalive)),
        fallback_(std::move(fallback)),
        clock_(std::move(clock)) {
    const auto now = clock_->now();
    next_tick_ = now + kTick;
    next_ping_at_ = now + kPingEvery;
  }

  // Every way out of main_loop passes through wind_down, so the receiver is cancelled and the
  // socket closed however the loop ended.
  runtime::Async<void> run() {
    rt_ = co_await runtime::current_runtime();
    co_await main_loop();
    co_await wind_down();
  }

 private:
  // Handles one thing per pass and then checks from the top: cancellation, tick, control, audio.
  // The tick comes before the queues so that steady audio cannot starve pings and health checks,
  // and control comes before audio, so a command overtakes buffers still queued.
  runtime::Async<void> main_loop() {
    for (;;) {
      co_await runtime::ready(cancel_.when_cancelled(), runtime::deadline(next_tick_), control_.when_readable(),
                              uplink_.when_readable());
      if (cancel_.is_cancelled()) co_return;
      if (clock_->now() >= next_tick_) {
        next_tick_ = clock_->now() + kTick;  // a late tick delays the next one
        keepalive_step();
        if (!health_check()) co_return;
        continue;
      }
      auto message = control_.take();
      if (message) {
        const bool going_on = co_await on_control(std::move(*message));
        if (!going_on) co_return;
        continue;
      }
      // A control channel closed by the engine is treated as a request to finish.
      if (message.closed()) {
        co_await finish();
        co_return;
      }
      if (auto audio = uplink_.take()) {
        const bool sent = co_await on_audio(*audio);
        if (!sent) co_return;
      }
    }
  }

  // False when the sender must wind down.
  runtime::Async<bool> on_control(SessionControl message) {
    if (std::holds_alternative<control::UpdateGlossary>(message)) {
      (void)events_.try_send(event::Warning{"qwen: glossary changes apply from the next session"});
      co_return true;
    }
    // A flush is 1.2 s of zero samples sent through the normal encoder path. It bypasses on_audio,
    // so it changes neither the buffer length estimate nor the blocked time.
    if (std::holds_alternative<control::Flush>(message)) {
      const std::vector<std::uint8_t> silence(kCommitSilenceBytes, 0);
      const bool sent = co_await send_audio(silence);
      co_return sent;
    }
    co_await finish();
    co_return false;
  }

  // The grace wait must come before run() reaches wind_down: that cancels the receiver, which
  // would then stop reading the service's last events. If the finish event could not be sent there
  // is nothing to wait for.
  runtime::Async<void> finish() {
    // Named, not temporaries of the co_await expression: GCC 12 destroys
    // such temporaries twice.
    ClientEvent finish = SessionFinish{};
    const bool sent = co_await send_event(std::move(finish));
    if (sent) co_await wait_finish_grace(cancel_, events_);
  }

  runtime::Async<bool> on_audio(const UplinkAudio& audio) {
    if (audio.empty()) co_return true;
    // 16 kHz 16-bit mono is 32000 bytes a second, so 640 bytes are 20 ms. The minimum of 1 keeps a
    // tiny buffer from making the waiting estimate zero.
    ms_per_buffer_ = std::max<std::uint64_t>(1, audio.size() * 1000 / 32000);
    const auto started = clock_->now();
    const bool sent = co_await send_audio(audio);
    if (!sent) co_return false;
    max_send_blocked_ = std::max(max_send_blocked_, clock_->now() - started);
    co_return true;
  }

  // One buffer may yield any number of pages, including none, which still counts as success. Each
  // page becomes its own base64 append event, sent in order; the first failure drops the rest.
  runtime::Async<bool> send_audio(std::span<const std::uint8_t> pcm) {
    items_.clear();
    if (auto encoded = encoder_.encode(pcm, items_); !encoded) {
      velm::log::error(*session_log(), "cannot encode audio", kv("provider", "qwen"), kv("error", encoded.error()));
      co_return false;
    }
    for (const std::string& item : items_) {
      ClientEvent append = InputAudioBufferAppend{};
      base64_encode(item, std::get<InputAudioBufferAppend>(append).audio);
      const bool sent = co_await send_event(std::move(append));
      if (!sent) co_return false;
    }
    co_return true;
  }

  runtime::Async<bool> send_event(ClientEvent event) {
    std::string text;
    qwen_event_json(event, text);
    if (cancel_.is_cancelled()) co_return false;
    auto failure = co_await (**connection_).send_text(std::move(text));
    if (!failure) co_return true;
    // A send that fails after cancellation is part of shutting down and is not logged.
    if (!cancel_.is_cancelled()) {
      velm::log::warn(*session_log(), "send failed", kv("provider", "qwen"), kv("error", failure->display()));
    }
    co_return false;
  }

  // The ping goes out on a task of its own, so that a stalled socket never
  // holds up the tick; a ping that cannot be sent stops the session.
  void keepalive_step() {
    const auto now = clock_->now();
    // next_ping_at_ stays put while a pong is awaited. If the pong takes 3 s, the next ping is
    // already due and leaves at the following tick.
    if (now < next_ping_at_ || keepalive_->outstanding()) return;
    const std::uint64_t number = keepalive_->pings_sent.load() + 1;
    // Count and send time are stored before the ping is spawned, so that the pong handler finds
    // them when the answer arrives.
    keepalive_->pings_sent.store(number);
    keepalive_->last_ping_sent_us.store(micros(now - keepalive_->started));
    std::string payload(8, '\0');
    // Big-endian, highest byte first, as watch_pongs decodes it: ping 258 ends in the bytes 1 and
    // 2.
    for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>((number >> (56 - 8 * i)) & 0xff);
    next_ping_at_ = now + kPingEvery;
    rt_->spawn(send_ping(connection_, std::move(payload), cancel_));
  }

  // Static, with its own share of the connection and its own token, because the task may outlive
  // the Sender that spawned it.
  static runtime::Async<void> send_ping(std::shared_ptr<ConnectionShare> connection, std::string payload,
                                        runtime::CancellationToken cancel) {
    const auto failure = co_await (**connection).send_ping(std::move(payload));
    if (failure) cancel.cancel();
  }

  // Read, never taken: audio the uplink cannot carry stays in the channel,
  // so that the engine, finding it full, counts what it drops.
  std::uint64_t waiting_audio_ms() const { return uplink_.queued() * ms_per_buffer_; }

  // The first reason found wins, and nullopt means healthy. Call it once per tick only, since it
  // resets the worst blocked time: a slow send is thus seen at one tick and not again at the next.
  std::optional<std::string> degradation() {
    const auto now = clock_->now();
    const auto blocked = std::exchange(max_send_blocked_, runtime::Duration::zero());
    if (blocked >= kSendBlockedLimit) {
      return fmt::format("a send blocked for {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(blocked).count());
    }
    if (const std::uint64_t waiting = waiting_audio_ms(); waiting >= kWaitingAudioLimitMs) {
      return fmt::format("{} ms of audio waiting to be sent", waiting);
    }
    if (keepalive_->outstanding()) {
      const std::uint64_t sent = keepalive_->last_ping_sent_us.load();
      const std::uint64_t age = micros(now - keepalive_->started);
      const std::uint64_t waited = age > sent ? age - sent : 0;
      if (waited >= micros(kPongLimit)) return fmt::format("no pong for {} ms", waited / 1000);
    }
    // The last round trip stays in force until another pong replaces it, so a slow one counts at
    // each tick in between.
    if (keepalive_->pongs_acked.load() > 0 && keepalive_->last_rtt_us.load() >= micros(kRoundTripLimit)) {
      return fmt::format("ping round trip {} ms", keepalive_->last_rtt_us.load() / 1000);
    }
    return std::nullopt;
  }

  // False when the session switches to the relay.
  bool health_check() {
    const auto reason = degradation();
    const auto now = clock_->now();
    if (!reason) {
      degraded_since_.reset();
      return true;
    }
    if (!degraded_since_) degraded_since_ = now;
    if (now - *degraded_since_ < kDegradedFor) return true;
    if (fallback_) {
      velm::log::warn(*session_log(), "websocket uplink degraded, switching to aoq", kv("provider", "qwen"),
                      kv("reason", *reason));
      // Set before the warning goes out and the session ends, so that a connect prompted by either
      // already sees the preference.
      fallback_->prefer_aoq.store(true);
      (void)events_.try_send(event::Warning{fmt::format("qwen: websocket uplink degraded ({}); switching to aoq", *reason)});
      return false;
    }
    // Without a relay the session carries on, and the log gets this line once per session, not at
    // each tick.
    if (!warned_no_fallback_) {
      warned_no_fallback_ = true;
      velm::log::warn(*session_log(), "websocket uplink degraded (no aoq fallback)", kv("provider", "qwen"),
                      kv("reason", *reason));
    }
    return true;
  }

  runtime::Async<void> wind_down() {
    // Cancelling before closing lets the receiver finish as "closed by client" rather than report
    // the closed socket as a network error. The close is given a deadline so that a dead peer
    // cannot hold up the task.
    cancel_.cancel();
    runtime::Async<void> closing = connection_->get()->close(0, std::string());  // no code, no reason
    co_await run_void_until(std::move(closing), clock_->now() + kCloseAllowance);
  }

  std::shared_ptr<ConnectionShare> connection_;
  OpusUplink encoder_;
  runtime::Inbox<UplinkAudio> uplink_;
  runtime::Inbox<SessionControl> control_;
  runtime::Sender<ProviderEvent> events_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<Keepalive> keepalive_;
  // Null when there is no relay to switch to.
  std::shared_ptr<TransportState> fallback_;
  std::shared_ptr<runtime::Clock> clock_;
  // Filled in by run(), as a constructor cannot await; keepalive_step relies on it.
  runtime::Runtime* rt_ = nullptr;

  std::vector<std::string> items_;  // Ogg pages of one buffer, reused
  runtime::TimePoint next_tick_;
  runtime::TimePoint next_ping_at_;
  // Longest audio send since the last health check.
  runtime::Duration max_send_blocked_{};
  std::uint64_t ms_per_buffer_ = 20;
  // The tick at which the current run of degradation began; empty while healthy.
  std::optional<runtime::TimePoint> degraded_since_;
  bool warned_no_fallback_ = false;
};

// Owns the downward half. The normalizer keeps state from frame to frame, so frames go through it
// one at a time and in order.
class Receiver {
 public:
  Receiver(std::shared_ptr<ConnectionShare> connection, runtime::Sender<ProviderEvent> events,
           runtime::CancellationToken cancel, std::shared_ptr<Keepalive> keepalive, Language target,
           std::shared_ptr<runtime::Clock> clock)
      : connection_(std::move(connection)),
        events_(std::move(events)),
        cancel_(std::move(cancel)),
        keepalive_(std::move(keepalive)),
        normalizer_(target),
        clock_(std::move(clock)) {}

  runtime::Async<void> run() {
    // Cancels the token on every way out, which wakes the sender and makes it wind down.
    runtime::CancelOnExit cancel_on_exit(cancel_);
    // The handler is in place before the pump starts reading, so no pong goes unnoticed.
    watch_pongs();
    auto [frames_tx, frames_rx] = runtime::channel<WsRead>(kFrameQueue);
    frames_ = runtime::Inbox(std::move(frames_rx));
    runtime::Runtime* rt = co_await runtime::current_runtime();
    rt->spawn(frame_pump(connection_->get(), std::move(frames_tx)));
    co_await main_loop();
    velm::log::info(*session_log(), "session task finished", kv("provider", "qwen"));
  }

 private:
  // The pong handler runs on the connection's strand: it only stores.
  void watch_pongs() {
    (**connection_).on_pong([keepalive = keepalive_, clock = clock_](std::string_view payload) {
      // Only an 8-byte payload carrying the number of the latest ping counts. Strays, older
      // numbers and a second pong for the same ping are ignored.
      if (payload.size() != 8) return;
      std::uint64_t number = 0;
      for (char c : payload) number = (number << 8) | static_cast<std::uint8_t>(c);
      if (number != keepalive->pings_sent.load() || number <= keepalive->pongs_acked.load()) return;
      const std::uint64_t now = micros(clock->now() - keepalive->started);
      const std::uint64_t sent = keepalive->last_ping_sent_us.load();
      keepalive->last_rtt_us.store(now > sent ? now - sent : 0);
      // Stored last: a reader that sees the new acknowledgement also sees its round trip.
      keepalive->pongs_acked.store(number);
    });
  }

  runtime::Async<void> main_loop() {
    for (;;) {
      auto frame = co_await frames_.recv(cancel_.when_cancelled());
      if (cancel_.is_cancelled()) {
        // The client's own stop is not an error, so finish gets none. A frame that arrived
        // together with the cancellation is dropped.
        std::vector<ProviderEvent> last = normalizer_.finish(std::nullopt, "closed by client");
        co_await send_final_events(std::move(last), events_);
        co_return;
      }
      if (!frame && !frame.closed()) continue;
      WsRead read;  // a pump that ended reads as the end of the stream
      if (frame) read = std::move(*frame);
      const bool going_on = co_await on_frame(std::move(read));
      if (!going_on) co_return;
    }
  }

  // False when the loop must end.
  runtime::Async<bool> on_frame(WsRead frame) {
    std::vector<ProviderEvent> out;
    switch (frame.kind) {
      case WsRead::Kind::binary:
        co_return true;
      case WsRead::Kind::text: {
        auto event = parse_server_event(frame.payload);
        // An event that cannot be parsed is skipped with a log line, and the session goes on.
        if (!event) {
          velm::log::warn(*session_log(), "skipping server event", kv("provider", "qwen"),
                          kv("error", event.error().display()));
          co_return true;
        }
        out = normalizer_.normalize(std::move(*event));
        break;
      }
      case WsRead::Kind::close: {
        // 1005 means that the close frame carried no status, so there is nothing to quote. Code
        // 1011 with reason "overload" gives "1011 overload".
        const std::string detail =
            frame.close_code == 1005 ? std::string() : fmt::format("{} {}", frame.close_code, frame.close_reason);
        out = normalizer_.finish(ProviderError{K::SessionEnded, "server closed the connection: " + detail},
                                 "closed by server");
        break;
      }
      case WsRead::Kind::end:
        out = normalizer_.finish(ProviderError{K::Network, "connection closed"}, "connection closed");
        break;
      case WsRead::Kind::failed:
        out = normalizer_.finish(ProviderError{K::Network, frame.error.message}, "connection lost");
        break;
    }
    DeliveryOutcome outcome = co_await deliver_events(std::move(out), events_, cancel_);
    switch (outcome.kind) {
      case DeliveryOutcome::Kind::delivered:
        // The normalizer decides when the session is over, and its last events have been delivered
        // by then.
        co_return !normalizer_.finished();
      case DeliveryOutcome::Kind::receiver_closed:
        co_return false;
      case DeliveryOutcome::Kind::cancelled: {
        auto last = normalizer_.finish(std::nullopt, "closed by client");
        // Events left undelivered go ahead of the closing ones, which keeps the engine's order
        // intact.
        outcome.rest.insert(outcome.rest.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
        co_await send_final_events(std::move(outcome.rest), events_);
        co_return false;
      }
    }
    co_return false;
  }

  std::shared_ptr<ConnectionShare> connection_;
  runtime::Sender<ProviderEvent> events_;
  runtime::Inbox<WsRead> frames_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<Keepalive> keepalive_;
  QwenNormalizer normalizer_;
  std::shared_ptr<runtime::Clock> clock_;
};

// The Sender lives in this coroutine's frame and so lasts exactly as long as its run();
// run_receiver does the same for the Receiver.
runtime::Async<void> run_sender(std::shared_ptr<ConnectionShare> connection, OpusUplink encoder, SessionEnds ends,
                                std::shared_ptr<Keepalive> keepalive, std::shared_ptr<TransportState> fallback) {
  Sender sender(std::move(connection), std::move(encoder), std::move(ends), std::move(keepalive),
                std::move(fallback), co_await runtime::current_clock());
  co_await sender.run();
}

runtime::Async<void> run_receiver(std::shared_ptr<ConnectionShare> connection, runtime::Sender<ProviderEvent> events,
                                  runtime::CancellationToken cancel, std::shared_ptr<Keepalive> keepalive,
                                  Language target) {
  Receiver receiver(std::move(connection), std::move(events), std::move(cancel), std::move(keepalive), target,
                    co_await runtime::current_clock());
  co_await receiver.run();
}

}  // namespace

void spawn_session_tasks(runtime::TaskSet& tasks, SessionEnds ends, SessionTaskInput input) {
  auto keepalive = std::make_shared<Keepalive>(input.started);
  auto connection = std::make_shared<ConnectionShare>(std::move(input.connection));
  // Copied here because `ends` is moved into the sender below, while the receiver needs the same
  // event channel and token.
  runtime::Sender<ProviderEvent> events = ends.events;
  runtime::CancellationToken cancel = ends.cancel;
  tasks.spawn(run_receiver(connection, std::move(events), std::move(cancel), keepalive, input.target));
  tasks.spawn(run_sender(std::move(connection), std::move(input.encoder), std::move(ends), std::move(keepalive),
                         std::move(input.fallback)));
}

}  // namespace velm::providers::qwen
