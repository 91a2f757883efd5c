/*
 * Plays a translation provider from a queue of prepared outcomes and gives the test the far ends
 * of the sessions it opens. The test queues failures, hangs and accepted sessions; a connect
 * records its request, takes the front outcome, and then fails, returns a session or stays
 * suspended until it is dropped. The channels of an accepted session are built when it is queued:
 * the engine's ends wait in the queue while a ScriptedSession holds the others. One mutex guards
 * the queue, the call record and the abandoned count, because test and runtime threads reach them
 * concurrently.
 */
#include "scripted_provider.h"

#include <fmt/format.h>

#include <utility>

#include "velm/velm-runtime/wait.h"

namespace velm::engine::testing {

ScriptedSession::ScriptedSession(runtime::Receiver<providers::UplinkAudio> uplink,
                                 runtime::Sender<providers::ProviderEvent> events,
                                 runtime::Receiver<providers::SessionControl> control)
    : uplink_(std::move(uplink)), events_(std::move(events)), control_(std::move(control)) {}

std::vector<providers::UplinkAudio> ScriptedSession::uplink_buffers() {
  std::vector<providers::UplinkAudio> out;
  while (auto buffer = uplink_.try_recv()) out.push_back(std::move(*buffer));
  return out;
}

// GCC 12 at -O2 takes the variant moved out of the channel's queue for
// uninitialised (a known false positive of its -Wmaybe-uninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<providers::SessionControl> ScriptedSession::controls() {
  std::vector<providers::SessionControl> out;
  while (auto message = control_.try_recv()) out.push_back(std::move(*message));
  return out;
}
#pragma GCC diagnostic pop

// The ended_ test comes first, so the empty sender that end() leaves behind is not used.
bool ScriptedSession::play(providers::ProviderEvent event) {
  return !ended_ && events_.try_send(std::move(event)).has_value();
}

void ScriptedSession::end() {
  if (ended_) return;
  ended_ = true;
  // Assigning an empty sender drops the real one, which is what ends the channel for the engine.
  events_ = runtime::Sender<providers::ProviderEvent>{};
}

void ScriptedSession::close_inputs() {
  uplink_ = runtime::Receiver<providers::UplinkAudio>{};
  control_ = runtime::Receiver<providers::SessionControl>{};
}

// After end() this is true whatever the engine still holds, as there is no real sender left to
// ask.
bool ScriptedSession::released() const { return ended_ || events_.is_closed(); }

ScriptedProvider::ScriptedProvider(ProviderKind kind, providers::ProviderCapabilities capabilities)
    : kind_(kind), capabilities_(capabilities) {}

void ScriptedProvider::fail_next(providers::ProviderError error) {
  std::lock_guard lock(mutex_);
  script_.push_back(Outcome{Outcome::Kind::fail, std::move(error), nullptr});
}

void ScriptedProvider::hang_next() {
  std::lock_guard lock(mutex_);
  script_.push_back(Outcome{Outcome::Kind::hang, {}, nullptr});
}

std::shared_ptr<ScriptedSession> ScriptedProvider::accept_next() {
  auto [uplink_tx, uplink_rx] = providers::new_uplink_channel();
  auto [events_tx, events_rx] = providers::new_event_channel();
  auto [control_tx, control_rx] = providers::new_control_channel();
  auto near = std::make_shared<providers::ProviderSession>(
      providers::ProviderSession{std::move(uplink_tx), std::move(events_rx), std::move(control_tx)});
  std::lock_guard lock(mutex_);
  script_.push_back(Outcome{Outcome::Kind::accept, {}, std::move(near)});
  return std::make_shared<ScriptedSession>(std::move(uplink_rx), std::move(events_tx), std::move(control_rx));
}

std::vector<ScriptedProvider::ConnectCall> ScriptedProvider::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedProvider::connect_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::size_t ScriptedProvider::abandoned_count() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void ScriptedProvider::describe(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "ScriptedProvider {{ kind: {} }}", fmt_provider_kind(kind_));
}

// Records the call and picks its outcome under one lock, so that racing connects are served in the
// order they are recorded. The record comes before the empty check: with one outcome queued, two
// connects leave two records and the second gets the Protocol error.
ScriptedProvider::Outcome ScriptedProvider::next_outcome(providers::SessionRequest request, runtime::TimePoint at) {
  std::lock_guard lock(mutex_);
  calls_.push_back(ConnectCall{std::move(request), at});
  if (script_.empty()) {
    return Outcome{Outcome::Kind::fail, {providers::ProviderErrorKind::Protocol, "no scripted outcome"}, nullptr};
  }
  Outcome outcome = std::move(script_.front());
  script_.pop_front();
  return outcome;
}

runtime::Async<std::expected<providers::ProviderSession, providers::ProviderError>> ScriptedProvider::connect(
    const providers::SessionRequest& request) {
  // Copied before the first suspension: the caller's request may go.
  providers::SessionRequest copy = request;
  std::shared_ptr<runtime::Clock> clock = co_await runtime::current_clock();
  // The lock is released inside next_outcome, so it is not held across a suspension and the
  // guard's destructor below can take it again.
  Outcome outcome = next_outcome(std::move(copy), clock->now());
  if (outcome.kind == Outcome::Kind::fail) co_return std::unexpected(std::move(outcome.error));
  if (outcome.kind == Outcome::Kind::accept) co_return std::move(*outcome.near);

  // Counts the caller dropping the pending connect; nothing else ends it.
  struct CountAbandon {
    ScriptedProvider& provider;
    ~CountAbandon() {
      std::lock_guard lock(provider.mutex_);
      ++provider.abandoned_;
    }
  };
  // Declared after the fail and accept returns, so only a hung connect is counted. Dropping the
  // coroutine destroys its frame and runs this destructor, which means the provider must outlive
  // its pending connects.
  const CountAbandon on_drop{*this};
  const runtime::Event never{};
  for (;;) co_await runtime::ready(never);  // may return spuriously
}

}  // namespace velm::engine::testing
