/*
 * Runs stream_task against scripted providers on a virtual clock, so timeouts, pauses and session
 * lengths of up to a minute are checked to exact instants without real waiting. A test first
 * scripts what each connect will do, then start() builds the side's harness, moves its context
 * into the task and spawns it. From then on the test acts from outside, by advancing the clock,
 * playing events on the far end of a session, sending modes or glossaries, or cancelling. Results
 * are read from the recorded connect calls, the shared stats and the queue of state reports, which
 * empties as it is read.
 */
#include "stream_task.h"

#include <gtest/gtest.h>

#include "scripted_provider.h"
#include "stream_harness.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::engine {
namespace {

using namespace std::chrono_literals;
using providers::ProviderError;
using providers::ProviderErrorKind;
using runtime::VirtualClock;
using testing::ScriptedProvider;
using testing::ScriptedSession;
using testing::SideHarness;
using testing::SideOptions;
namespace ev = providers::event;
namespace ctl = providers::control;

// Builds an expected report. The side is fixed to `them` because start() creates that side; the
// provider stays empty for a report such as `off`, which belongs to no candidate.
StreamState state(StreamStatus status, std::optional<ProviderKind> provider = std::nullopt,
                  std::optional<CodedError> error = std::nullopt) {
  return StreamState{StreamSide::them, status, provider, std::move(error)};
}

class StreamTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedProvider> provider(ProviderKind kind) { return std::make_shared<ScriptedProvider>(kind); }

  // Can be called several times in one test, as the table-driven cases do. Each call replaces the
  // harness and the task handle, so the previous task must have ended by then, either by itself or
  // through side->stop.
  void start(std::vector<std::shared_ptr<providers::Provider>> candidates,
             StreamMode mode = {.run = true, .voice = true, .clone_voice = false}) {
    side = testing::make_side(clock, {.side = StreamSide::them, .candidates = std::move(candidates), .mode = mode});
    // Taken before the spawn, so a connect made at once counts as time 0.
    t0 = clock->now();
    task = rt.spawn(stream_task(std::move(side->context)));
    // No time passes, but the new task gets to run up to its first wait. Tests rely on this when
    // they read calls or states straight after start().
    clock->advance(0ms);
  }
  // Takes the reports out of the queue: a second call returns just those sent since the first. A
  // test that needs several checks on the same reports must keep the returned vector.
  std::vector<StreamState> states() { return testing::drain(side->states); }
  // When each connect call was made, from the start of the task.
  std::vector<runtime::Duration> call_times(const ScriptedProvider& p) const {
    std::vector<runtime::Duration> out;
    for (const auto& call : p.calls()) out.push_back(call.at - t0);
    return out;
  }
  std::vector<runtime::Duration> seconds(std::initializer_list<int> values) const {
    std::vector<runtime::Duration> out;
    for (const int v : values) out.push_back(std::chrono::seconds(v));
    return out;
  }

  // Declared before the runtime because the initializer of `rt` reads it; members are initialized
  // in declaration order.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::unique_ptr<SideHarness> side;
  runtime::TimePoint t0;
  // Destroyed first, so that no task outlives what it borrows.
  runtime::Runtime rt{{.threads = 2, .blocking_threads = 1, .clock = clock}};
  runtime::JoinHandle task;  // must not outlive the runtime
};

TEST_F(StreamTaskTest, AConnectThatNeverAnswersIsRetriedTwiceThenTheNextCandidateIsTried) {
  auto a = provider(ProviderKind::openai);
  auto b = provider(ProviderKind::gemini);
  // One first attempt plus two retries. A fourth connect to this provider would have no script.
  for (int i = 0; i < 3; ++i) a->hang_next();
  auto far = b->accept_next();
  start({a, b});
  // The attempts time out at 12 s, 25 s (13 + 12) and 39 s (27 + 12). No pause follows the last
  // one, so the next candidate is called at 39 s exactly.
  clock->advance(39s);
  EXPECT_EQ(call_times(*a), seconds({0, 13, 27}));  // 12 s each, pauses of 1 s and 2 s
  EXPECT_EQ(a->abandoned_count(), 3u);
  EXPECT_EQ(call_times(*b), seconds({39}));
  // Nothing had connected yet: every attempt is "connecting".
  EXPECT_EQ(states(), (std::vector<StreamState>{
                          state(StreamStatus::connecting, ProviderKind::openai),
                          state(StreamStatus::connecting, ProviderKind::openai),
                          state(StreamStatus::connecting, ProviderKind::openai),
                          state(StreamStatus::connecting, ProviderKind::gemini),
                          state(StreamStatus::streaming, ProviderKind::gemini),
                      }));
}

TEST_F(StreamTaskTest, TheRequestCarriesTheSideLanguagesModeAndGlossary) {
  auto a = provider(ProviderKind::openai);
  // Two sessions are scripted because a mode change while streaming opens a new connection instead
  // of altering the current one.
  auto far = a->accept_next();
  auto far2 = a->accept_next();
  start({a}, {.run = true, .voice = false, .clone_voice = false});
  side->mode.send({.run = true, .voice = true, .clone_voice = true});
  clock->advance(20ms);
  const auto calls = a->calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& first = calls[0].request;
  EXPECT_EQ(first.side, StreamSide::them);
  EXPECT_EQ(first.target, Language::zh);
  EXPECT_EQ(first.source, Language::en);
  EXPECT_FALSE(first.speak);
  EXPECT_TRUE(std::holds_alternative<providers::VoiceDefault>(first.voice));
  EXPECT_FALSE(first.context);
  const auto& second = calls[1].request;
  EXPECT_TRUE(second.speak);
  EXPECT_TRUE(std::holds_alternative<providers::VoiceClone>(second.voice));
  // The mode change reopens the same candidate: reconnecting, then streaming.
  EXPECT_EQ(states(), (std::vector<StreamState>{
                          state(StreamStatus::connecting, ProviderKind::openai),
                          state(StreamStatus::streaming, ProviderKind::openai),
                          state(StreamStatus::reconnecting, ProviderKind::openai),
                          state(StreamStatus::streaming, ProviderKind::openai),
                      }));
}

TEST_F(StreamTaskTest, AnAuthenticationFailureFallsBackAtOnce) {
  auto a = provider(ProviderKind::openai);
  auto b = provider(ProviderKind::gemini);
  a->fail_next({ProviderErrorKind::Auth, "bad key"});
  auto far = b->accept_next();
  start({a, b});
  // An authentication error gets neither a retry nor a pause: the second candidate is called at
  // time 0, and the first appears just once in the reports.
  EXPECT_EQ(call_times(*b), seconds({0}));
  EXPECT_EQ(states(), (std::vector<StreamState>{
                          state(StreamStatus::connecting, ProviderKind::openai),
                          state(StreamStatus::connecting, ProviderKind::gemini),
                          state(StreamStatus::streaming, ProviderKind::gemini),
                      }));
}

TEST_F(StreamTaskTest, ASuccessfulConnectResetsTheRetriesAndTheLastFailureIsReportedOnce) {
  auto a = provider(ProviderKind::openai);
  // Two failures use up both retries, so the connect that succeeds at 3 s (0, then +1 s, then +2
  // s) is the last one allowed. Had the count not been reset there, the later failures would get
  // no retries.
  a->fail_next({ProviderErrorKind::RateLimited, "slow down"});
  a->fail_next({ProviderErrorKind::RateLimited, "slow down"});
  auto far = a->accept_next();
  for (int i = 0; i < 3; ++i) a->fail_next({ProviderErrorKind::Network, "unreachable"});
  start({a});
  clock->advance(13s);
  // Open for 10 s, then the service drops: reconnected at once, and the new
  // failures get their two retries again.
  ASSERT_TRUE(far->play(ev::Failed{{ProviderErrorKind::Network, "reset"}}));
  clock->advance(10s);
  // The session opens at 3 s and drops at 13 s. The reconnect at 13 s has no pause, then the
  // pauses start again from 1 s: 13, 14, 16.
  EXPECT_EQ(call_times(*a), seconds({0, 1, 3, 13, 14, 16}));
  // One lost connection counts once, however many attempts follow it.
  EXPECT_EQ(side->stats->reconnects.load(), 1u);
  EXPECT_TRUE(task.is_finished());
  const auto reported = states();
  // Three connecting, one streaming, three reconnecting and one failed.
  ASSERT_EQ(reported.size(), 8u);
  EXPECT_EQ(reported[3], state(StreamStatus::streaming, ProviderKind::openai));
  EXPECT_EQ(reported[4], state(StreamStatus::reconnecting, ProviderKind::openai));
  // The reported error is that of the last attempt, not the "reset" that ended the session.
  EXPECT_EQ(reported[7], state(StreamStatus::failed, ProviderKind::openai,
                               CodedError{"provider.network", "network error: unreachable"}));
}

TEST_F(StreamTaskTest, FailureCodesFollowTheErrorKind) {
  const std::vector<std::pair<ProviderErrorKind, std::string>> cases = {
      {ProviderErrorKind::Auth, "provider.auth_failed"},
      {ProviderErrorKind::NotConfigured, "provider.not_configured"},
      {ProviderErrorKind::Unsupported, "provider.unsupported"},
  };
  for (const auto& [kind, code] : cases) {
    SCOPED_TRACE(code);
    auto a = provider(ProviderKind::qwen);
    a->fail_next({kind, "x"});
    start({a});
    const auto reported = states();
    // With a single candidate and an error that is not retried, the task reports connecting and
    // then failed, so the error sits at index 1.
    ASSERT_EQ(reported.size(), 2u);
    ASSERT_TRUE(reported[1].last_error);
    EXPECT_EQ(reported[1].last_error->code, code);
    EXPECT_EQ(reported[1].last_error->message, (ProviderError{kind, "x"}.display()));
  }
}

// A short session is treated like a failed connect and waits the first retry pause of 1 s; a
// longer one is reopened at once. The limit itself belongs to the long side: 4.98 s gives a second
// call at 5.98 s, while 5 s gives one at 5 s.
TEST_F(StreamTaskTest, AConnectionEndingWithinFiveSecondsCountsAsAFailedConnect) {
  struct Case {
    const char* name;
    runtime::Duration open_for;
    runtime::Duration next_connect;  // after the end
  };
  const std::vector<Case> cases = {
      {"closed after 3 s", 3s, 1s},
      {"closed just before 5 s", 4980ms, 1s},
      {"closed after 5 s", 5s, 0s},
      {"closed after a minute", 60s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = provider(ProviderKind::openai);
    auto far = a->accept_next();
    auto far2 = a->accept_next();
    start({a});
    clock->advance(c.open_for);
    ASSERT_TRUE(far->play(ev::Closed{"bye"}));
    clock->advance(c.next_connect);
    const auto calls = a->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].at - calls[0].at, c.open_for + c.next_connect);
    // The reconnect is counted in both cases, with or without the pause.
    EXPECT_EQ(side->stats->reconnects.load(), 1u);
    EXPECT_EQ(states().back(), state(StreamStatus::streaming, ProviderKind::openai));
    // The second session is still open, so the task must be stopped and given a chance to run
    // before the next start() replaces the harness it uses.
    side->stop.cancel();
    clock->advance(0ms);
  }
}

TEST_F(StreamTaskTest, ANonRetryableErrorOfALongConnectionFallsBackAtOnce) {
  auto a = provider(ProviderKind::openai);
  auto b = provider(ProviderKind::gemini);
  auto far = a->accept_next();
  auto far_b = b->accept_next();
  start({a, b});
  clock->advance(60s);
  ASSERT_TRUE(far->play(ev::Failed{{ProviderErrorKind::Auth, "revoked"}}));
  clock->advance(0ms);
  EXPECT_EQ(call_times(*b), seconds({60}));
  // Moving to another candidate is not counted as a reconnect, even though a working session was
  // lost.
  EXPECT_EQ(side->stats->reconnects.load(), 0u);
  EXPECT_EQ(states().back(), state(StreamStatus::streaming, ProviderKind::gemini));
}

TEST_F(StreamTaskTest, PausingIdlesTheSideAndDrainsItsRingUntilItResumes) {
  auto a = provider(ProviderKind::openai);
  auto far = a->accept_next();
  auto far2 = a->accept_next();
  start({a});
  ASSERT_TRUE(far->play(ev::SourceText{Language::en, false, std::nullopt, "a", "one"}));
  clock->advance(100ms);
  side->mode.send({.run = false, .voice = true, .clone_voice = false});
  clock->advance(20ms);
  EXPECT_EQ(states().back(), state(StreamStatus::off));
  EXPECT_TRUE(far->released());
  // Written after the pause has taken effect, so that the idle state, not the earlier stream, must
  // be what empties the ring and resets the level and the speaking flag.
  side->write_capture(4800, 0.1f);
  side->stats->speaking.store(true);
  clock->advance(20ms);
  EXPECT_EQ(side->capture.free_slots(), side->capture.capacity());
  EXPECT_EQ(side->stats->input_level.load(), -100.0f);
  EXPECT_FALSE(side->stats->speaking.load());
  // A glossary edit while idle reaches the next request, and its first pump
  // sends it once more as an update.
  const TermPairs terms = {{"Velmora", std::nullopt}};
  side->glossary.send(terms);
  clock->advance(5s);
  // A glossary edit alone does not end the pause.
  EXPECT_EQ(a->connect_count(), 1u);

  side->mode.send({.run = true, .voice = true, .clone_voice = false});
  clock->advance(0ms);
  // Resuming reports `connecting`, unlike a mode change during a stream, which reports
  // `reconnecting`. The earlier reports were already taken by the check for `off`.
  EXPECT_EQ(states(), (std::vector<StreamState>{state(StreamStatus::connecting, ProviderKind::openai),
                                                state(StreamStatus::streaming, ProviderKind::openai)}));
  ASSERT_EQ(a->connect_count(), 2u);
  EXPECT_EQ(a->calls()[1].request.glossary_terms, terms);
  const auto controls = far2->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(std::get<ctl::UpdateGlossary>(controls[0]).terms, terms);
  // The new connection numbers its items anew.
  ASSERT_TRUE(far2->play(ev::SourceText{Language::en, false, std::nullopt, "a", "two"}));
  clock->advance(0ms);
  auto table = side->segments->lock();
  // Both sessions used the item id "a". The connection number in front keeps them apart, so the
  // text from before the pause is still found and is not overwritten by the new one.
  EXPECT_TRUE(table->segment_id_for_item(StreamSide::them, "1:a"));
  EXPECT_TRUE(table->segment_id_for_item(StreamSide::them, "2:a"));
}

TEST_F(StreamTaskTest, TheTaskEndsWhenTheModeSenderGoesWhileIdle) {
  auto a = provider(ProviderKind::openai);
  start({a}, {.run = false});
  EXPECT_EQ(states(), std::vector<StreamState>{state(StreamStatus::off)});
  side->mode = runtime::watch(StreamMode{}).first;  // drops the session's sender
  clock->advance(0ms);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(a->connect_count(), 0u);
}

TEST_F(StreamTaskTest, AStopEndsTheTaskWithoutAReportWhereverItWaits) {
  struct Case {
    const char* name;
    // Returns the far ends of an opened session, which must stay open.
    std::function<std::shared_ptr<ScriptedSession>(ScriptedProvider&)> script;
    // Chosen to fall inside the wait under test: 5 s is within the 12 s connect timeout, and 500
    // ms is within the first retry pause of 1 s.
    runtime::Duration stop_after;
  };
  const std::vector<Case> cases = {
      {"pending connect",
       [](ScriptedProvider& p) {
         p.hang_next();
         return nullptr;
       },
       5s},
      {"retry pause",
       [](ScriptedProvider& p) {
         p.fail_next({ProviderErrorKind::Network, "down"});
         return nullptr;
       },
       500ms},
      {"streaming", [](ScriptedProvider& p) { return p.accept_next(); }, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = provider(ProviderKind::openai);
    // Held until the end of the pass, so the streaming case ends because of the stop and not
    // because its session went away.
    const auto far = c.script(*a);
    start({a});
    clock->advance(c.stop_after);
    (void)states();
    side->stop.cancel();
    clock->advance(0ms);
    EXPECT_TRUE(task.is_finished());
    // The reports from before the stop were discarded above, so anything found here would come
    // from the stop itself.
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(a->connect_count(), 1u);
  }
}

TEST_F(StreamTaskTest, AnEmptyCandidateListEndsAtOnceWithoutAReport) {
  // With nobody to connect to, the task finishes within start() and does not even report `failed`.
  start({});
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(states().empty());
}

}  // namespace
}  // namespace velm::engine
