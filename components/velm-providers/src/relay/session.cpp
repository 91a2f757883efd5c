/*
 * Carries an open relay session until it ends, moving microphone audio and control messages to the
 * link and server events and speech back to the caller. `RelayTask::run` repeats one cycle: `step`
 * serves a single source and collects provider events in `pending_`, which are then delivered
 * before the next source is read. The normaliser decides when the session is over, so every ending
 * passes through its `finish` or one of its server events, unless delivery itself stops. The link
 * is released last.
 */
#include <array>
#include <fmt/format.h>

#include "kit/delivery.h"
#include "kit/describe.h"
#include "qwen/normalize.h"
#include "relay/connect.h"
#include "velm/shared-types/log.h"

namespace velm::providers::relay {

namespace {

using namespace std::chrono_literals;
using velm::log::kv;
using K = ProviderErrorKind;

constexpr auto kTick = 20ms;
constexpr auto kCloseGrace = 1200ms;
constexpr std::size_t kCommitSamples = 19200;  // 1.2 s of silence at 16 kHz
constexpr std::size_t kUplinkReserve = 1600;   // 100 ms at 16 kHz
constexpr std::size_t kDownlinkReserve = 2400;  // 100 ms at 24 kHz

const auto& task_log() {
  static const auto log = velm::log::logger("velm_providers::qwen::aoq");
  return log;
}

// "Error { code: 5, message: \"x\" }": a relay event the way a failure
// names it.
std::string describe_event(const AoqEvent& event) {
  std::string out;
  if (const auto* e = std::get_if<aoq::Error>(&event)) {
    out = fmt::format("Error {{ code: {}, message: ", e->code);
    append_quoted(out, e->message);
  } else if (const auto* w = std::get_if<aoq::Warning>(&event)) {
    out = fmt::format("Warning {{ code: {}, message: ", w->code);
    append_quoted(out, w->message);
  } else if (const auto* d = std::get_if<aoq::Disconnected>(&event)) {
    out = "Disconnected { reason: ";
    append_quoted(out, d->reason);
  } else {
    out = "Data { bytes: ..";
  }
  out += " }";
  return out;
}

// All state belongs to one coroutine and is touched only between its suspensions, so no member
// needs a lock.
class RelayTask {
 public:
  RelayTask(RelayTaskInput input, runtime::Receiver<UplinkAudio> uplink, runtime::Receiver<SessionControl> control,
            runtime::Sender<ProviderEvent> events, std::shared_ptr<runtime::Clock> clock)
      : normalizer_(input.target),
        link_(std::move(input.link)),
        link_events_(std::move(input.link_events)),
        uplink_(std::move(uplink)),
        control_(std::move(control)),
        events_(std::move(events)),
        clock_(std::move(clock)),
        next_tick_(clock_->now() + kTick) {
    up_.reserve(kUplinkReserve);
    down_.reserve(kDownlinkReserve);
  }

  runtime::Async<void> run() {
    for (;;) {
      co_await step();
      // Leaves `pending_` empty for the next step while the batch is being delivered.
      std::vector<ProviderEvent> batch = std::exchange(pending_, {});
      DeliveryOutcome outcome = co_await deliver_events(std::move(batch), events_, token_);
      // The finished test follows the delivery, so the closing events that `finish` produced still
      // go out before the loop ends.
      if (outcome.kind != DeliveryOutcome::Kind::delivered || normalizer_.finished()) break;
    }
    co_await close_aoq_link(std::move(link_));
    velm::log::info(*task_log(), "session task finished", kv("provider", "qwen"), kv("transport", "aoq"));
  }

 private:
  // Serves the first ready source, in a fixed order: control, uplink, the
  // link's events, the tick. After the finish only the last two count.
  runtime::Async<void> step() {
    for (;;) {
      // False once a finish was sent: later control messages and audio are left unread, so a
      // second finish cannot be sent.
      const bool taking = !close_at_;
      // Named before the wait: GCC 12 miscompiles conditional expressions
      // inside a co_await expression.
      const runtime::Event control_ready = taking ? control_.when_readable() : runtime::Event{};
      // A closed uplink is left out of the wait, so its end is taken once and the session goes on
      // without it.
      const runtime::Event audio_ready = taking && uplink_open_ ? uplink_.when_readable() : runtime::Event{};
      co_await runtime::ready(control_ready, audio_ready, link_events_.when_readable(), runtime::deadline(next_tick_));
      // Each taker returns true when it consumed something, which ends the step so that the
      // resulting events are delivered first. If none did and the tick is not due, the loop waits
      // again.
      if (taking && take_control()) co_return;
      if (taking && uplink_open_ && take_uplink()) co_return;
      if (take_link_event()) co_return;
      if (clock_->now() >= next_tick_) {
        tick();
        co_return;
      }
    }
  }

  bool take_control() {
    auto message = control_.try_recv();
    // Only an empty channel counts as nothing taken; a closed one falls through to the last branch
    // and finishes the session like a request to do so.
    if (!message && message.error() == runtime::RecvError::empty) return false;
    if (message && std::holds_alternative<control::UpdateGlossary>(*message)) {
      pending_.emplace_back(event::Warning{"qwen: glossary changes apply from the next session"});
    } else if (message && std::holds_alternative<control::Flush>(*message)) {
      // A flush is carried as 19200 zero samples, which at 16 kHz last 1.2 s. If the link refuses
      // them, the session continues.
      static const std::array<std::int16_t, kCommitSamples> silence{};
      if (auto failure = link_->push_audio(silence)) {
        velm::log::debug(*task_log(), "commit silence dropped", kv("provider", "qwen"), kv("transport", "aoq"),
                         kv("error", failure->display()));
      }
    } else {
      finish_session();
    }
    return true;
  }

  // A finish (or the control channel closed): the service gets 1.2 s to
  // confirm before the client closes.
  void finish_session() {
    // If the finish cannot be sent there is no confirmation to wait for, so the session closes at
    // once, without the grace period.
    if (send_client_event(*link_, qwen::SessionFinish{})) {
      append(normalizer_.finish(std::nullopt, "closed by client"));
      return;
    }
    // Also stops `step` from reading control and uplink. The link's events and the tick go on, so
    // speech still arriving within the grace reaches the caller.
    close_at_ = clock_->now() + kCloseGrace;
  }

  bool take_uplink() {
    auto audio = uplink_.try_recv();
    if (!audio) {
      if (audio.error() == runtime::RecvError::empty) return false;
      // The end of the audio does not end the session; a finish comes through the control channel.
      uplink_open_ = false;
      return true;
    }
    if (audio->empty()) return true;
    up_.clear();
    // Joins little-endian byte pairs: 0x34 0x12 becomes 0x1234, and 0xff 0xff becomes -1. The
    // bound `i + 1` keeps the read inside the buffer, so five bytes give two samples and the last
    // byte is left out.
    for (std::size_t i = 0; i + 1 < audio->size(); i += 2) {
      up_.push_back(static_cast<std::int16_t>((*audio)[i] | ((*audio)[i + 1] << 8)));
    }
    // Refused audio is lost but does not end the session. Only the first loss is logged, because
    // the same failure could recur with every buffer.
    if (auto failure = link_->push_audio(up_); failure && !drop_logged_) {
      drop_logged_ = true;
      velm::log::warn(*task_log(), "audio dropped", kv("provider", "qwen"), kv("transport", "aoq"),
                      kv("error", failure->display()));
    }
    return true;
  }

  bool take_link_event() {
    auto next = link_events_.try_recv();
    if (!next) {
      if (next.error() == runtime::RecvError::empty) return false;
      // The channel closing means the link is gone, even if no Disconnected event came before it.
      append(normalizer_.finish(ProviderError{K::Network, "qwen aoq link closed"}, "connection closed"));
      return true;
    }
    if (auto* data = std::get_if<aoq::Data>(&*next)) {
      if (auto event = parse_aoq_data(data->bytes)) append(normalizer_.normalize(std::move(*event)));
    } else if (auto* warning = std::get_if<aoq::Warning>(&*next)) {
      velm::log::debug(*task_log(), "sdk warning", kv("provider", "qwen"), kv("transport", "aoq"),
                       kv("code", warning->code), kv("message", warning->message));
    } else {
      // Any relay error ends the session. Device errors and disconnections keep their own wording;
      // code 5 with message x gets the general form, `qwen aoq: Error { code: 5, message: "x" }`.
      ProviderError error = aoq_event_error(*next).value_or(ProviderError{K::Network, "qwen aoq: " + describe_event(*next)});
      append(normalizer_.finish(std::move(error), "connection lost"));
    }
    return true;
  }

  // Translated speech ready at the link, then the end of the finish grace.
  void tick() {
    const auto now = clock_->now();
    next_tick_ = now + kTick;  // a late tick delays the next one
    // `read_audio` appends, so without this the previous tick's speech would be sent again.
    down_.clear();
    link_->read_audio(down_);
    if (!down_.empty()) {
      std::vector<std::uint8_t> pcm;
      pcm.reserve(down_.size() * 2);
      for (std::int16_t s : down_) {
        // Going through an unsigned value keeps the shift free of sign bits: -2 is 0xfffe and goes
        // out as 0xfe, then 0xff.
        const auto u = static_cast<std::uint16_t>(s);
        pcm.push_back(static_cast<std::uint8_t>(u & 0xff));
        pcm.push_back(static_cast<std::uint8_t>(u >> 8));
      }
      pending_.emplace_back(event::Audio{std::nullopt, std::move(pcm)});
    }
    // Checked after the speech was read, so the last audio stands ahead of the closing events in
    // `pending_`. With a finish at 0 ms, the first tick at or after 1200 ms closes the session
    // unless the service ended it earlier.
    if (close_at_ && now >= *close_at_) append(normalizer_.finish(std::nullopt, "closed by client"));
  }

  void append(std::vector<ProviderEvent> events) {
    pending_.insert(pending_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }

  qwen::QwenNormalizer normalizer_;
  std::unique_ptr<AoqLink> link_;
  runtime::Receiver<AoqEvent> link_events_;
  runtime::Receiver<UplinkAudio> uplink_;
  runtime::Receiver<SessionControl> control_;
  runtime::Sender<ProviderEvent> events_;
  runtime::CancellationToken token_;  // held by nothing else: deliveries wait for room
  // Must stay declared before `next_tick_`, whose initialiser reads it: members are initialised in
  // declaration order.
  std::shared_ptr<runtime::Clock> clock_;
  runtime::TimePoint next_tick_;
  std::vector<std::int16_t> up_;    // one uplink buffer's samples, reused
  std::vector<std::int16_t> down_;  // one tick's speech, reused
  std::vector<ProviderEvent> pending_;
  // Empty until a finish was sent; it serves both as the deadline and as the mark that the session
  // is closing.
  std::optional<runtime::TimePoint> close_at_;
  bool uplink_open_ = true;
  bool drop_logged_ = false;
};

}  // namespace

runtime::Async<void> aoq_session_task(RelayTaskInput input, runtime::Receiver<UplinkAudio> uplink,
                                      runtime::Receiver<SessionControl> control,
                                      runtime::Sender<ProviderEvent> events) {
  // The task object lives in this coroutine's frame, so it stays valid until `run` has released
  // the link.
  RelayTask task(std::move(input), std::move(uplink), std::move(control), std::move(events),
                 co_await runtime::current_clock());
  co_await task.run();
}

}  // namespace velm::providers::relay
