// A translation provider for tests whose every connect does what the test
// queued for it, and whose sessions' far ends the test holds.
//
//   auto provider = std::make_shared<ScriptedProvider>(ProviderKind::openai, caps);
//   provider->fail_next({ProviderErrorKind::Auth, "bad key"});  // first connect fails
//   provider->hang_next();                                      // second never answers
//   auto far = provider->accept_next();                         // third opens a session
//   ... far->uplink_buffers(), far->play(event), far->controls(), far->end() ...
//
// Outcomes are used in queue order, one per connect call; a connect with
// nothing queued fails with a Protocol error "no scripted outcome", so a
// test that forgets one sees it at once. Every call is recorded with its
// request and the instant (on the runtime's clock) it was made. Safe to
// use from the test thread while the runtime's threads connect.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/clock.h"

namespace velm::engine::testing {

// The provider's side of one scripted session. Its calls belong to one
// thread (the test's); the engine works the other ends from the runtime.
class ScriptedSession {
 public:
  ScriptedSession(runtime::Receiver<providers::UplinkAudio> uplink, runtime::Sender<providers::ProviderEvent> events,
                  runtime::Receiver<providers::SessionControl> control);

  // Every uplink buffer the engine has sent and the test not taken yet.
  std::vector<providers::UplinkAudio> uplink_buffers();
  // Every control message the engine has sent and the test not taken yet.
  std::vector<providers::SessionControl> controls();
  // Queues an event for the engine; false when the engine has let go of
  // the session or the event queue is full.
  bool play(providers::ProviderEvent event);
  // The service goes away without a word: the event channel ends.
  void end();
  // The service closes its inputs: the engine's uplink and control sends
  // fail as closed (the event channel stays open).
  void close_inputs();
  // Whether the engine has let go of its ends (the event receiver is gone).
  bool released() const;

 private:
  runtime::Receiver<providers::UplinkAudio> uplink_;
  runtime::Sender<providers::ProviderEvent> events_;
  runtime::Receiver<providers::SessionControl> control_;
  bool ended_ = false;
};

class ScriptedProvider final : public providers::Provider {
 public:
  struct ConnectCall {
    providers::SessionRequest request;
    runtime::TimePoint at;  // on the runtime's clock
  };

  explicit ScriptedProvider(ProviderKind kind, providers::ProviderCapabilities capabilities = {});

  // The next connect fails with `error`.
  void fail_next(providers::ProviderError error);
  // The next connect never answers; it ends only when the caller drops it.
  void hang_next();
  // The next connect opens a session; the returned far ends are live from
  // the moment the connect runs.
  std::shared_ptr<ScriptedSession> accept_next();

  std::vector<ConnectCall> calls() const;
  std::size_t connect_count() const;
  // Connects that were dropped by their caller before they answered.
  std::size_t abandoned_count() const;

  void describe(std::string& out) const override;
  ProviderKind kind() const override { return kind_; }
  providers::ProviderCapabilities capabilities() const override { return capabilities_; }
  bool supports_pair(std::optional<Language>, Language) const override { return true; }
  runtime::Async<std::expected<providers::ProviderSession, providers::ProviderError>> connect(
      const providers::SessionRequest& request) override;

 private:
  struct Outcome {
    enum class Kind { fail, hang, accept } kind = Kind::fail;
    providers::ProviderError error;                    // fail
    std::shared_ptr<providers::ProviderSession> near;  // accept: the engine's ends, handed over by connect
  };

  Outcome next_outcome(providers::SessionRequest request, runtime::TimePoint at);

  const ProviderKind kind_;
  const providers::ProviderCapabilities capabilities_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<Outcome> script_;
  std::vector<ConnectCall> calls_;
  std::size_t abandoned_ = 0;
};

}  // namespace velm::engine::testing
