#include "stream_task.h"

#include <chrono>
#include <utility>

#include "stream_pump.h"
#include "velm/shared-types/log.h"
#include "velm/velm-runtime/inbox.h"
#include "velm/velm-runtime/interval.h"
#include "velm/velm-runtime/oneshot.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::engine {

namespace {

using namespace std::chrono_literals;
using providers::ProviderError;
using providers::ProviderErrorKind;

constexpr auto kConnectDeadline = 12s;
constexpr auto kRetryBase = 500ms;        // shifted left by the retry count: 1 s, 2 s
constexpr std::uint32_t kMaxRetries = 2;  // per candidate, reset by a successful connect
constexpr auto kImmediateClose = 5s;      // a connection ending sooner counts as a failed connect
constexpr auto kIdleTick = 20ms;

using ConnectResult = std::expected<providers::ProviderSession, ProviderError>;

spdlog::logger& stream_log() {
  static const auto log = velm::log::logger("velm_engine::stream");
  return *log;
}

std::string_view error_code(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::Auth:
      return "provider.auth_failed";
    case ProviderErrorKind::NotConfigured:
      return "provider.not_configured";
    case ProviderErrorKind::RateLimited:
      return "provider.rate_limited";
    case ProviderErrorKind::Network:
      return "provider.network";
    case ProviderErrorKind::Protocol:
      return "provider.protocol";
    case ProviderErrorKind::Unsupported:
      return "provider.unsupported";
    case ProviderErrorKind::SessionEnded:
      return "provider.network";
  }
  return "provider.network";
}

// Aborts the task behind a handle when the scope ends: an abandoned connect
// must not go on opening a session nobody will use.
class AbortOnExit {
 public:
  explicit AbortOnExit(runtime::JoinHandle handle) : handle_(std::move(handle)) {}
  ~AbortOnExit() { handle_.abort(); }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  runtime::JoinHandle handle_;
};

// Runs a provider's connect in a task of its own, so that the stream task
// can race it against the stop and the deadline.
runtime::Async<void> connect_into(std::shared_ptr<providers::Provider> provider, providers::SessionRequest request,
                                  runtime::OneshotSender<ConnectResult> reply) {
  ConnectResult result = co_await provider->connect(request);
  (void)std::move(reply).send(std::move(result));
}

class StreamTask {
 public:
  StreamTask(StreamContext& ctx, std::shared_ptr<runtime::Clock> clock) : ctx_(ctx), clock_(std::move(clock)) {}

  runtime::Async<void> run();

 private:
  // The connect outcome, or none when the stop came first.
  runtime::Async<std::optional<ConnectResult>> connect(const std::shared_ptr<providers::Provider>& provider);
  // Runs one connection; returns the failure to handle, or none when the
  // loop goes on at once (`stopped_` tells a stop).
  runtime::Async<std::optional<ProviderError>> stream(providers::ProviderSession session,
                                                      const providers::Provider& provider);
  // The failure path; returns false when the task ends.
  runtime::Async<bool> handle_failure(const ProviderError& error, ProviderKind kind);
  // Waits while the side is off; returns false when the task ends.
  runtime::Async<bool> idle();

  void report(StreamStatus status, std::optional<ProviderKind> provider,
              std::optional<CodedError> error = std::nullopt) const {
    (void)ctx_.state.try_send(StreamStateUpdate{ctx_.side, status, provider, std::move(error)});
  }
  std::string_view side_text() const { return fmt_stream_side(ctx_.side); }

  StreamContext& ctx_;
  std::shared_ptr<runtime::Clock> clock_;
  std::size_t candidate_ = 0;     // the candidate tried now
  std::uint64_t connection_ = 0;  // number of the last pump started; the first is 1
  std::uint32_t retries_ = 0;     // failed attempts retried on this candidate since its last connect
  bool first_open_ = true;        // nothing has connected since the start or the last idle wait
  bool stopped_ = false;          // the pump ended on the stop
  StreamMode mode_;               // as read at the loop head
};

runtime::Async<void> StreamTask::run() {
  for (;;) {
    if (candidate_ >= ctx_.candidates.size()) co_return;
    if (ctx_.stop.is_cancelled()) co_return;
    mode_ = ctx_.mode.borrow_and_update();
    if (!mode_.run) {
      report(StreamStatus::off, std::nullopt);
      const bool resumed = co_await idle();
      if (!resumed) co_return;
      first_open_ = true;
      continue;
    }
    // Held until the connection has ended.
    const std::shared_ptr<providers::Provider> provider = ctx_.candidates[candidate_];
    const ProviderKind kind = provider->kind();
    report(first_open_ ? StreamStatus::connecting : StreamStatus::reconnecting, kind);
    std::optional<ConnectResult> connected = co_await connect(provider);
    if (!connected) co_return;
    std::optional<ProviderError> failure;
    if (*connected) {
      failure = co_await stream(std::move(**connected), *provider);
      if (stopped_) co_return;
      if (!failure) continue;
    } else {
      failure = std::move(connected->error());
    }
    const bool go_on = co_await handle_failure(*failure, kind);
    if (!go_on) co_return;
  }
}

runtime::Async<std::optional<ConnectResult>> StreamTask::connect(const std::shared_ptr<providers::Provider>& provider) {
  providers::SessionRequest request;
  request.glossary_terms = ctx_.glossary.borrow();  // not marked seen: the pump sends it once more
  if (mode_.clone_voice) {
    request.voice = providers::VoiceClone{};
  } else {
    request.voice = providers::VoiceDefault{};
  }
  request.side = ctx_.side;
  request.speak = mode_.voice;
  request.target = ctx_.target;
  request.source = ctx_.source;

  auto [reply_tx, reply_rx] = runtime::oneshot<ConnectResult>();
  runtime::Runtime* rt = co_await runtime::current_runtime();
  const AbortOnExit attempt(rt->spawn(connect_into(provider, std::move(request), std::move(reply_tx))));
  const runtime::TimePoint due = clock_->now() + kConnectDeadline;
  runtime::Inbox reply(std::move(reply_rx));
  // Named before the co_await: GCC 12 mishandles temporaries inside it.
  runtime::Async<runtime::Take<ConnectResult>> wait = reply.recv(ctx_.stop.when_cancelled(), runtime::deadline(due));
  runtime::Take<ConnectResult> answer = co_await std::move(wait);
  if (ctx_.stop.is_cancelled()) co_return std::nullopt;
  if (answer) co_return std::move(*answer);
  if (answer.closed()) {
    // The connect task ended without an answer (it panicked).
    co_return std::unexpected(ProviderError{ProviderErrorKind::Network, "open failed"});
  }
  co_return std::unexpected(ProviderError{ProviderErrorKind::Network, "open timed out"});
}

runtime::Async<std::optional<ProviderError>> StreamTask::stream(providers::ProviderSession session,
                                                                const providers::Provider& provider) {
  const ProviderKind kind = provider.kind();
  first_open_ = false;
  retries_ = 0;
  report(StreamStatus::streaming, kind);
  velm::log::info(stream_log(), "stream open", velm::log::kv("stream", side_text()),
                  velm::log::kv("provider", fmt_provider_kind(kind)), velm::log::kv("clone_voice", mode_.clone_voice));
  const runtime::TimePoint opened = clock_->now();
  providers::ProviderCapabilities caps = provider.capabilities();
  caps.speech_output = caps.speech_output && mode_.voice;
  ++connection_;
  PumpInputs inputs{caps, ctx_, std::move(session), connection_, mode_};
  const PumpExit exit = co_await run_stream_pump(std::move(inputs));

  if (std::holds_alternative<pump_exit::Stopped>(exit)) {
    stopped_ = true;
    co_return std::nullopt;
  }
  if (std::holds_alternative<pump_exit::ModeChanged>(exit)) {
    velm::log::info(stream_log(), "stream mode changed, reopening", velm::log::kv("stream", side_text()));
    co_return std::nullopt;
  }
  if (const auto* failed = std::get_if<pump_exit::Failed>(&exit)) co_return failed->error;

  const auto& reconnect = std::get<pump_exit::Reconnect>(exit);
  ctx_.stats->reconnects.fetch_add(1, std::memory_order_relaxed);
  if (clock_->now() - opened < kImmediateClose) {
    if (reconnect.error) co_return reconnect.error;
    co_return ProviderError{ProviderErrorKind::Network, "session closed immediately"};
  }
  if (reconnect.error) {
    velm::log::warn(stream_log(), "stream ended, reconnecting", velm::log::kv("stream", side_text()),
                    velm::log::kv("provider", fmt_provider_kind(kind)),
                    velm::log::kv("code", error_code(reconnect.error->kind)),
                    velm::log::kv("error", reconnect.error->display()));
  }
  co_return std::nullopt;
}

runtime::Async<bool> StreamTask::handle_failure(const ProviderError& error, ProviderKind kind) {
  const std::string display = error.display();
  velm::log::warn(stream_log(), "provider failed", velm::log::kv("stream", side_text()),
                  velm::log::kv("provider", fmt_provider_kind(kind)), velm::log::kv("code", error_code(error.kind)),
                  velm::log::kv("error", display));
  if (error.is_transient() && retries_ < kMaxRetries) {
    ++retries_;
    const runtime::Event stop_event = ctx_.stop.when_cancelled();
    const runtime::Event pause_over = runtime::deadline(clock_->now() + kRetryBase * (1u << retries_));
    co_await runtime::ready(stop_event, pause_over);
    co_return !ctx_.stop.is_cancelled();
  }
  retries_ = 0;
  ++candidate_;
  if (candidate_ < ctx_.candidates.size()) co_return true;
  report(StreamStatus::failed, kind, CodedError{std::string(error_code(error.kind)), display});
  co_return false;
}

runtime::Async<bool> StreamTask::idle() {
  runtime::Interval tick(clock_, kIdleTick, runtime::MissedTicks::skip);
  for (;;) {
    const runtime::Event stop_event = ctx_.stop.when_cancelled();
    const runtime::Event mode_event = ctx_.mode.when_changed();
    const runtime::Event tick_due = tick.when_due();
    co_await runtime::ready(stop_event, mode_event, tick_due);
    if (ctx_.stop.is_cancelled()) co_return false;
    if (ctx_.mode.has_changed() || !ctx_.mode.sender_alive()) {
      if (!ctx_.mode.sender_alive()) co_return false;
      if (ctx_.mode.borrow_and_update().run) co_return true;
    }
    if (tick.poll()) {
      // Keeps the ring from filling while nobody sends it anywhere, and the
      // side's meters at silence.
      audio::RingConsumer& ring = ctx_.input;
      ring.skip(ring.available());
      ctx_.stats->input_level.store(-100.0f, std::memory_order_relaxed);
      ctx_.stats->speaking.store(false, std::memory_order_relaxed);
    }
  }
}

}  // namespace

runtime::Async<void> stream_task(StreamContext context) {
  std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  StreamTask task(context, std::move(clock));
  co_await task.run();
}

}  // namespace velm::engine
