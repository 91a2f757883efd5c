/*
 * Runs the stream pump against a scripted provider and checks the audio it sends up, its control
 * messages, the segments and speech it makes from provider events, its latencies and the way it
 * exits. PumpTest opens a side, start() spawns the pump on a new connection, and run_pump stores
 * the exit for the test to read. Time is virtual: ticks() moves it in steps of 20 ms, and
 * advancing by 0 ms lets waiting work run without time passing. Tests that loop over cases stop
 * each pump before open() replaces the side it borrows. The speech gate and the PCM conversion are
 * tested without a pump.
 */
#include "stream_pump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>

#include "scripted_provider.h"
#include "speech_gate.h"
#include "stream_harness.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::engine {
namespace {

using namespace std::chrono_literals;
using providers::ProviderError;
using providers::ProviderErrorKind;
using providers::ProviderEvent;
using runtime::VirtualClock;
using testing::ScriptedProvider;
using testing::ScriptedSession;
using testing::SideHarness;
using testing::SideOptions;
namespace ev = providers::event;
namespace ctl = providers::control;

constexpr float kSpeech = 0.1f;  // -20 dBFS
constexpr float kSilence = 0.0f;

// The output rate is half the 48 kHz of the voice ring, so each provider sample becomes two there.
// The session limit keeps its default unless a test sets max_session.
providers::ProviderCapabilities caps(std::uint32_t input_rate = 16000, bool keep_alive = false) {
  providers::ProviderCapabilities c;
  c.input_sample_rate = input_rate;
  c.output_sample_rate = 24000;
  c.continuous_audio = keep_alive;
  c.speech_output = true;
  return c;
}

// 16-bit PCM of `samples` copies of `value` at the output rate.
std::vector<std::uint8_t> pcm(std::size_t samples, std::int16_t value) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < samples; ++i) {
    // The value is made unsigned before it is split, so a negative sample gives its plain bit
    // pattern. The low byte comes first: 16384 becomes 0x00, 0x40.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
  }
  return out;
}

// The pump's task writes the exit and the test thread reads it, hence the mutex. An empty exit
// means that the pump is still running.
struct PumpRun {
  std::mutex mutex;
  std::optional<PumpExit> exit;
};

// The shared pointers are passed by value so that they live as long as the coroutine. The context
// is only borrowed: the side that owns it must stay until this task has ended.
runtime::Async<void> run_pump(std::shared_ptr<ScriptedProvider> provider, providers::ProviderCapabilities c,
                              StreamContext* context, std::uint64_t connection, StreamMode mode,
                              std::shared_ptr<PumpRun> run) {
  const providers::SessionRequest request;
  auto session = co_await provider->connect(request);
  // The session is moved into the pump, so nothing here keeps its ends open and far->released()
  // can become true when the pump is done.
  PumpInputs inputs{c, *context, std::move(*session), connection, mode};
  PumpExit exit = co_await run_stream_pump(std::move(inputs));
  // The lock is taken after the last co_await, so it is not held while the coroutine is suspended.
  std::lock_guard lock(run->mutex);
  run->exit = std::move(exit);
}

class PumpTest : public ::testing::Test {
 protected:
  void open(SideOptions options = {}) {
    // Copied before options is moved away. start() hands this mode to the pump, and a test can
    // send the same value again.
    mode = options.mode;
    side = testing::make_side(clock, std::move(options));
  }
  // Starts a pump on a new scripted connection; its first tick runs at once.
  void start(providers::ProviderCapabilities c = caps(), std::uint64_t connection = 1) {
    // Opens a default side only if there is none. A test that calls start() twice thus keeps its
    // segment table unless it calls open() in between.
    if (!side) open();
    auto provider = std::make_shared<ScriptedProvider>(ProviderKind::openai, c);
    // The test's end of the session is taken before the pump is spawned and can connect.
    far = provider->accept_next();
    run = std::make_shared<PumpRun>();
    rt.spawn(run_pump(provider, c, &side->context, connection, mode, run));
    clock->advance(0ms);
  }
  // Runs `n` more ticks, writing `samples` of `value` before each.
  void ticks(int n, std::size_t samples = 0, float value = kSpeech) {
    for (int i = 0; i < n; ++i) {
      if (samples != 0) side->write_capture(samples, value);
      clock->advance(20ms);
    }
  }
  // Delivers the event and lets the pump handle it without moving time, so latency tests can count
  // on exact milliseconds.
  void play(ProviderEvent event) {
    ASSERT_TRUE(far->play(std::move(event)));
    clock->advance(0ms);
  }
  std::optional<PumpExit> exit() {
    std::lock_guard lock(run->mutex);
    return run->exit;
  }
  // The index is 0 for stopped, 1 for reconnect, 2 for failed and 3 for a changed mode. While the
  // pump runs it is variant_npos.
  std::size_t exit_index() {
    const auto e = exit();
    return e ? e->index() : std::variant_npos;
  }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  StreamMode mode;
  std::unique_ptr<SideHarness> side;
  std::shared_ptr<ScriptedSession> far;
  std::shared_ptr<PumpRun> run;
  // Last: destroyed first, so that no task outlives what it borrows.
  runtime::Runtime rt{{.threads = 2, .blocking_threads = 1, .clock = clock}};
};

// --- the speech gate and the PCM conversion -------------------------------

float amplitude_for_db(float db) { return std::pow(10.0f, db / 20.0f); }

// Speech starts after three loud blocks of 10 ms, which is 1,440 samples at 48 kHz, and stops
// after 400 ms of quiet ones. Levels between the two thresholds change neither state nor speech
// count.
TEST(SpeechGate, BlocksOfTenMillisecondsStartAndStopSpeech) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, float>> feed;  // (samples, amplitude) fed in order
    bool speaking;
  };
  // The outer levels lie 0.01 dB beyond -42 dB and -50 dB, so a small shift of either threshold
  // would change a result.
  const float on = amplitude_for_db(-41.99f);
  const float between = amplitude_for_db(-46.0f);
  const float off = amplitude_for_db(-50.01f);
  const std::vector<Case> cases = {
      {"20 ms of speech is too short", {{960, on}}, false},
      {"1000 samples are blocks of 480, 480 and 40: 30 ms", {{1000, on}}, true},
      {"30 ms in three calls", {{480, on}, {480, on}, {480, on}}, true},
      {"390 ms of silence keeps speaking", {{1440, on}, {390 * 48, off}}, true},
      {"400 ms of silence stops it", {{1440, on}, {400 * 48, off}}, false},
      {"levels between the thresholds keep speaking", {{1440, on}, {48'000, between}}, true},
      {"levels between the thresholds do not start it", {{960, on}, {48'000, between}}, false},
      {"a level between the thresholds keeps the speech count", {{960, on}, {480, between}, {480, on}}, true},
      {"silence resets the speech count", {{960, on}, {480, off}, {480, on}}, false},
  };
  for (const auto& c : cases) {
    // The gate carries its state from call to call, so each case needs a new one.
    SpeechGate gate;
    for (const auto& [count, value] : c.feed) {
      // Each pair is one call to process(), which lets the cases check that the count of loud
      // blocks goes on across calls.
      const std::vector<float> samples(count, value);
      (void)gate.process(samples);
    }
    EXPECT_EQ(gate.speaking(), c.speaking) << c.name;
  }
}

TEST(SpeechGate, ReportsOnlyTheOnset) {
  SpeechGate gate;
  const std::vector<float> loud(960, kSpeech);
  EXPECT_FALSE(gate.process(loud));  // 20 ms
  // The first call brought two loud blocks. The third, which starts speech, is the first block of
  // this call.
  EXPECT_TRUE(gate.process(loud));   // 40 ms: started
  EXPECT_FALSE(gate.process(loud));  // still speaking: no new onset
}

// Full scale is 32767 both ways, so -1.0 gives -32767 and not -32768. Halves round away from zero:
// 0.5 is 16383.5 and becomes 16384. NaN becomes 0.
TEST(EncodePcm16, RoundsClampsAndWritesLittleEndian) {
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, NAN, 1.0f / 32767.0f};
  const std::vector<std::int16_t> expected = {0, 32767, -32767, 32767, -32767, 16384, -16384, 0, 1};
  std::vector<std::uint8_t> out = {9, 9, 9};  // replaced, not appended to
  encode_pcm16(in, out);
  ASSERT_EQ(out.size(), in.size() * 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The bytes are joined as an int and then narrowed, which brings back the sign: 0x01, 0x80 is
    // 0x8001, or -32767.
    const auto value = static_cast<std::int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
    EXPECT_EQ(value, expected[i]) << i;
  }
}

// --- audio up ---------------------------------------------------------------

TEST_F(PumpTest, SendsEachTickResampledToTheInputRate) {
  for (const std::uint32_t rate : {16000u, 24000u}) {
    SCOPED_TRACE(rate);
    open();
    // Written before the start so that the pump's first tick already has audio. With the two ticks
    // below that makes three buffers.
    side->write_capture(960, kSpeech);
    start(caps(rate));
    ticks(2, 960);
    const auto buffers = far->uplink_buffers();
    ASSERT_EQ(buffers.size(), 3u);
    for (const auto& b : buffers) EXPECT_EQ(b.size(), rate / 50 * 2);  // 20 ms of 16-bit samples
    // The steady part of the signal arrives at its level.
    const auto& last = buffers.back();
    const auto sample = static_cast<std::int16_t>(last[last.size() - 2] | (last[last.size() - 1] << 8));
    // 0.1 of full scale is 3276.7. The tolerance leaves room for ripple from the resampler.
    EXPECT_NEAR(sample, 3277, 40);
    EXPECT_NEAR(side->stats->input_level.load(), -20.0f, 0.01f);
    EXPECT_TRUE(side->stats->speaking.load());
    // The pump borrows the side, so it has to end before the next round's open() replaces it. The
    // advance lets it see the stop.
    side->stop.cancel();
    clock->advance(0ms);
  }
}

TEST_F(PumpTest, KeepAliveSilenceStartsAfterTwoHundredMillisecondsOfEmptyRing) {
  start(caps(16000, /*keep_alive=*/true));  // first tick at 0 finds the ring empty
  ticks(9);                                 // up to 180 ms
  EXPECT_TRUE(far->uplink_buffers().empty());
  ticks(1);  // 200 ms
  auto buffers = far->uplink_buffers();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0], std::vector<std::uint8_t>(640, 0));  // 960 zero samples at 16 kHz
  ticks(3);
  // uplink_buffers() takes out what it returns, so the buffer read at 200 ms is not counted again
  // here.
  EXPECT_EQ(far->uplink_buffers().size(), 3u);  // every tick while the ring stays empty
  // Real audio ends the silence at once; an empty ring starts the count again.
  ticks(1, 960);
  ticks(9);
  // The one buffer is the real audio. The first of the nine empty ticks starts the count, so only
  // 160 ms have passed at the last one.
  EXPECT_EQ(far->uplink_buffers().size(), 1u);
}

TEST_F(PumpTest, WithoutKeepAliveAnEmptyRingSendsNothingAndKeepsTheMeters) {
  start(caps());
  ticks(3, 960);
  (void)far->uplink_buffers();
  const float level = side->stats->input_level.load();
  // One second without samples is more than the 400 ms that would end speech, but the gate hears
  // nothing at all. An empty ring is not the same as silence.
  ticks(50);
  EXPECT_TRUE(far->uplink_buffers().empty());
  EXPECT_TRUE(side->stats->speaking.load());
  EXPECT_EQ(side->stats->input_level.load(), level);
}

// Audio in the ring that may not be sent is replaced with zeros from its first tick on. The 200 ms
// wait applies to an empty ring only.
TEST_F(PumpTest, AudioNotAllowedToBeSentIsSilenceForKeepAliveAndNothingOtherwise) {
  for (const bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive);
    SideOptions me;
    me.side = StreamSide::me;  // "me" may not send until routing allows it
    open(me);
    start(caps(16000, keep_alive));
    ticks(3, 960);
    const auto buffers = far->uplink_buffers();
    if (keep_alive) {
      ASSERT_EQ(buffers.size(), 3u);
      for (const auto& b : buffers) EXPECT_EQ(b, std::vector<std::uint8_t>(640, 0));
    } else {
      EXPECT_TRUE(buffers.empty());
    }
    // The meters see the real audio either way.
    EXPECT_NEAR(side->stats->input_level.load(), -20.0f, 0.01f);
    EXPECT_TRUE(side->stats->speaking.load());
    side->stop.cancel();
    clock->advance(0ms);
  }
}

// Nothing reads the uplink until the end, since reading would make room. Each dropped tick of 960
// samples counts as two frames of 480.
TEST_F(PumpTest, AFullUplinkDropsTheAudioAndCountsTenMillisecondFrames) {
  start(caps());    // the first tick finds the ring empty
  ticks(100, 960);  // 100 buffers fill the uplink
  EXPECT_EQ(side->stats->dropped_frames.load(), 0u);
  ticks(1, 960);
  EXPECT_EQ(side->stats->dropped_frames.load(), 2u);
  ticks(1, 1000);
  EXPECT_EQ(side->stats->dropped_frames.load(), 4u);  // floor(1000 / 480)
  EXPECT_FALSE(exit());
  // The dropped audio is not sent later, and a full uplink does not end the connection.
  EXPECT_EQ(far->uplink_buffers().size(), 100u);
}

TEST_F(PumpTest, SpeakerLabelsGetTheOriginTheAudioAsSentAndItemTimings) {
  SideOptions labelled;
  labelled.speaker_labels = true;
  open(labelled);
  start(caps(), /*connection=*/2);
  ticks(1, 960);
  // The label key gets the connection number in front, so item_7 of connection 2 becomes 2:item_7.
  // The first tick found the ring empty, so there is just one audio message, still at 48 kHz.
  play(ev::SpeechSpan{120, "item_7", 480});
  const auto messages = testing::drain(*side->labels);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<label_msg::OriginReset>(messages[0]));
  ASSERT_TRUE(std::holds_alternative<label_msg::Audio>(messages[1]));
  EXPECT_EQ(std::get<label_msg::Audio>(messages[1]).samples, std::vector<float>(960, kSpeech));
  ASSERT_TRUE(std::holds_alternative<label_msg::ItemTiming>(messages[2]));
  const auto& timing = std::get<label_msg::ItemTiming>(messages[2]);
  EXPECT_EQ(timing.item_key, "2:item_7");
  EXPECT_EQ(timing.start_ms, 120u);
  EXPECT_EQ(timing.end_ms, 480u);
}

// --- control messages -------------------------------------------------------

TEST_F(PumpTest, ReleasingPushToTalkSendsExactlyOneCommit) {
  start();
  // The pump clears the flag when it takes the request, so the two ticks after it send nothing
  // more.
  side->stats->commit_requested.store(true);
  ticks(3);
  const auto controls = far->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ctl::Flush>(controls[0]));
  EXPECT_FALSE(side->stats->commit_requested.load());
}

TEST_F(PumpTest, AGlossaryChangeIsSentOnceWithTheNewTerms) {
  start();
  const TermPairs terms = {{"Velmora", std::string("维尔莫拉")}, {"OKR", std::nullopt}};
  // A term without a translation must arrive as such, so OKR keeps its nullopt.
  side->glossary.send(terms);
  ticks(3);
  const auto controls = far->controls();
  ASSERT_EQ(controls.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ctl::UpdateGlossary>(controls[0]));
  EXPECT_EQ(std::get<ctl::UpdateGlossary>(controls[0]).terms, terms);
}

TEST_F(PumpTest, AModeChangeFinishesTheConnection) {
  start();
  side->mode.send(mode);  // the same mode: nothing happens
  ticks(2);
  EXPECT_FALSE(exit());
  // Differs from the mode the pump was started with, and that comparison decides, not the mere
  // fact that something was sent.
  side->mode.send(StreamMode{.run = true, .voice = true, .clone_voice = true});
  ticks(1);
  ASSERT_EQ(exit_index(), 3u);  // ModeChanged
  const auto controls = far->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ctl::Close>(controls[0]));
  EXPECT_TRUE(far->released());  // the pump let go of the session's ends
}

TEST_F(PumpTest, NearTheSessionLimitTheConnectionRotatesInAPause) {
  auto c = caps();
  c.max_session = std::chrono::seconds(60);
  // Talking: no rotation from 40 s on while the speaker goes on.
  start(c);
  // These 45 s go past the 40 s mark. The uplink is full after 100 ticks and later audio is
  // dropped, but the gate still hears it and speech goes on.
  ticks(45'000 / 20, 960);
  EXPECT_FALSE(exit());
  // The speaker stops: 400 ms until the gate closes, then a 600 ms pause.
  ticks(990 / 20, 960, kSilence);
  // The division gives 49 ticks, so 980 ms of silence have passed. The next tick completes the
  // 1000 ms.
  EXPECT_FALSE(exit());
  ticks(1, 960, kSilence);
  ASSERT_EQ(exit_index(), 1u);
  // A planned rotation asks for a reconnect without an error, which sets it apart from a lost
  // connection.
  EXPECT_FALSE(std::get<pump_exit::Reconnect>(*exit()).error);
  const auto controls = far->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ctl::Close>(controls[0]));
}

TEST_F(PumpTest, ASilentConnectionRotatesTwentySecondsBeforeItsLimit) {
  auto c = caps();
  c.max_session = std::chrono::seconds(60);
  start(c);
  // Ends at 39,980 ms, one tick before the mark. No one has spoken, so no pause has to be waited
  // for after that.
  ticks(40'000 / 20 - 1);
  EXPECT_FALSE(exit());
  ticks(1);  // 40 s
  EXPECT_EQ(exit_index(), 1u);
}

// --- provider events --------------------------------------------------------

TEST_F(PumpTest, ItemsOfDifferentConnectionsBecomeDifferentSegments) {
  // Both connections share this side and its segment table. The item key is the same each time, so
  // only the connection number can keep the two apart.
  open();
  for (const std::uint64_t connection : {1u, 2u}) {
    start(caps(), connection);
    play(ev::SourceText{Language::en, false, std::nullopt, "a", "hello"});
    // Ending the event channel finishes the pump, so the first connection is over before the
    // second starts.
    far->end();
    clock->advance(0ms);
    ASSERT_EQ(exit_index(), 1u);
  }
  const auto segments = side->sink->segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NE(segments[0].id, segments[1].id);
  EXPECT_EQ(side->segments->lock()->segment_id_for_item(StreamSide::them, "1:a"), segments[0].id);
  EXPECT_EQ(side->segments->lock()->segment_id_for_item(StreamSide::them, "2:a"), segments[1].id);
}

TEST_F(PumpTest, TextUpdatesAndTheItemEndBecomeSegmentEventsAndAPolishJob) {
  SideOptions polished;
  polished.polish = true;
  open(polished);
  start();
  play(ev::SourceText{Language::en, false, std::nullopt, "x", "good morning"});
  clock->advance(60ms);
  play(ev::TargetText{false, std::nullopt, "x", "早上好"});
  play(ev::ItemDone{"x"});
  play(ev::SourceText{Language::en, false, std::nullopt, "y", "um"});
  play(ev::TargetText{false, std::nullopt, "y", " \n"});
  clock->advance(60ms);
  play(ev::ItemDone{"y"});

  const auto segments = side->sink->segments();
  ASSERT_GE(segments.size(), 3u);
  // The events of x come in the order source text, translation, close, which puts the close at
  // index 2.
  const auto& closed_x = segments[2];
  EXPECT_EQ(closed_x.target_text, "早上好");
  EXPECT_EQ(closed_x.stability, Stability::final);
  EXPECT_EQ(segments.back().stability, Stability::final);
  // Only the item with a translation goes to the polish task.
  const auto jobs = testing::drain(*side->polish);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].segment_id, closed_x.id);
  EXPECT_EQ(jobs[0].side, StreamSide::them);
}

TEST_F(PumpTest, TheSpeakerHintIsDroppedOnceSpeakerLabelsAreOn) {
  SideOptions labelled;
  labelled.speaker_labels = true;
  open(labelled);
  start();
  play(ev::SourceText{Language::en, false, std::string("Speaker 2"), "a", "hi"});
  // The pump reads the flag for each event, so it takes effect in the middle of a connection. The
  // segment made before keeps its hint as speaker.
  side->labels_on->store(true);
  play(ev::SourceText{Language::en, false, std::string("Speaker 3"), "b", "hello"});
  const auto segments = side->sink->segments();
  ASSERT_EQ(segments.size(), 2u);
  ASSERT_TRUE(segments[0].speaker);
  EXPECT_EQ(segments[0].speaker->id, "Speaker 2");
  EXPECT_FALSE(segments[1].speaker);
}

// Speech is played only if listening is on, the voice path is open and the source is not already
// in the target language. The cases switch off one condition at a time.
TEST_F(PumpTest, TranslatedSpeechGoesToTheVoiceRingOnlyWhenWantedAndRouted) {
  struct Case {
    const char* name;
    bool voice_out;
    bool voice_ready;
    Language detected;
    bool played;
  };
  const std::vector<Case> cases = {
      {"routed", true, true, Language::en, true},
      {"listening off", false, true, Language::en, false},
      {"voice path not open", true, false, Language::en, false},
      {"already in the target language", true, true, Language::zh, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    side->stats->voice_out.store(c.voice_out);
    side->stats->voice_ready.store(c.voice_ready);
    start();
    play(ev::SourceText{c.detected, false, std::nullopt, "a", "text"});
    // 100 ms at 24 kHz, -6 dBFS: long beside the resampler's start-up delay,
    // which comes out as silence.
    play(ev::Audio{std::string("a"), pcm(2'400, 16384)});
    const auto voice = side->take_voice();
    const auto segments = side->sink->segments();
    if (c.played) {
      // 2,400 samples at 24 kHz are 100 ms, or 4,800 samples at 48 kHz. Only the last one is
      // compared with 16384 / 32768 = 0.5, past the start-up delay.
      ASSERT_EQ(voice.size(), 4'800u);
      EXPECT_NEAR(voice.back(), 0.5f, 0.01f);
      EXPECT_NEAR(side->stats->translated_level.load(), -6.0f, 1.0f);
      ASSERT_EQ(segments.size(), 2u);
      // The first event is the source text. The second tells the UI that the item is now spoken.
      EXPECT_TRUE(segments[1].spoken);
    } else {
      EXPECT_TRUE(voice.empty());
      EXPECT_EQ(segments.size(), 1u);
      EXPECT_FALSE(side->segments->lock()->recent_segments().at(0).spoken);
    }
    side->stop.cancel();
    clock->advance(0ms);
  }
}

TEST_F(PumpTest, TranslatedSpeechBeyondTheVoiceRingsRoomIsDroppedButTheItemIsSpoken) {
  SideOptions small_ring;
  small_ring.voice_capacity = 500;
  open(small_ring);
  side->stats->voice_ready.store(true);
  start();
  play(ev::SourceText{Language::en, false, std::nullopt, "a", "text"});
  // 480 samples become 960 at 48 kHz. The ring takes 500, and the other 460 are lost.
  play(ev::Audio{std::string("a"), pcm(480, 8192)});
  EXPECT_EQ(side->take_voice().size(), 500u);
  EXPECT_TRUE(side->segments->lock()->recent_segments().at(0).spoken);
  // The backlog is read after a tick, which brings the figure up to date with the ring.
  ticks(1);
  EXPECT_EQ(side->stats->backlog.load(), 0u);  // the mixer took everything
  play(ev::Audio{std::string("a"), pcm(240, 8192)});
  ticks(1);
  EXPECT_EQ(side->stats->backlog.load(), 480u);
}

TEST_F(PumpTest, LatenciesRunFromTheSpeechOnsetToTheFirstTextAndAudio) {
  open();
  side->stats->voice_ready.store(true);
  start();
  // A translation before any onset measures nothing.
  play(ev::TargetText{false, std::nullopt, "early", "..."});
  EXPECT_EQ(side->stats->first_text_ms.load(), 0u);

  ticks(2, 960);  // onset at the second tick (40 ms of speech)
  // The clock has not moved since the tick that found the onset, so this is the pump's own
  // starting point.
  const auto onset = clock->now();
  clock->advance(300ms);
  play(ev::TargetText{false, std::nullopt, "u1", "你好"});
  EXPECT_EQ(side->stats->first_text_ms.load(), 300u);
  // Speech is expected, so the item's end does not close the measurement,
  // and a new onset while it runs does not restart it.
  play(ev::ItemDone{"u1"});
  ticks(25, 960, kSilence);  // 500 ms: the gate closes
  ticks(2, 960);             // a second onset
  clock->advance(100ms);
  play(ev::Audio{std::string("u1"), pcm(240, 1000)});
  const auto audio_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - onset).count();
  // The time still runs from the first onset: 300 + 500 + 40 + 100 = 940 ms. Had the second onset
  // restarted it, this would be 100.
  EXPECT_EQ(side->stats->first_audio_ms.load(), static_cast<std::uint64_t>(audio_ms));
  // Text and audio seen: the next item end closes it, and a new onset starts anew.
  play(ev::ItemDone{"u2"});
  ticks(25, 960, kSilence);
  ticks(2, 960);
  clock->advance(50ms);
  play(ev::TargetText{false, std::nullopt, "u3", "再见"});
  EXPECT_EQ(side->stats->first_text_ms.load(), 50u);
}

// voice_ready is not set, so the audio has nowhere to go. The time is taken when it arrives, not
// when it is played.
TEST_F(PumpTest, AudioThatIsNotRoutedStillMeasuresTheFirstAudio) {
  start();
  ticks(2, 960);
  clock->advance(200ms);
  play(ev::Audio{std::nullopt, pcm(240, 1000)});
  EXPECT_EQ(side->stats->first_audio_ms.load(), 200u);
  EXPECT_TRUE(side->take_voice().empty());
}

// Authentication and unsupported errors are final, so the pump fails. Other errors and a plain end
// of the connection ask for a reconnect, and a warning changes nothing.
TEST_F(PumpTest, HowTheConnectionEndsDecidesTheExit) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSession&, SideHarness&)> act;
    std::size_t exit;
    // Must be set when the exit is 2, because it is read without a check there. For a reconnect,
    // nullopt means that no error is passed on.
    std::optional<ProviderErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"authentication failure",
       [](auto& far, auto&) {
         far.play(ev::Failed{{ProviderErrorKind::Auth, "no"}});
       },
       2, ProviderErrorKind::Auth},
      {"unsupported",
       [](auto& far, auto&) {
         far.play(ev::Failed{{ProviderErrorKind::Unsupported, "x"}});
       },
       2, ProviderErrorKind::Unsupported},
      {"network error",
       [](auto& far, auto&) {
         far.play(ev::Failed{{ProviderErrorKind::Network, "reset"}});
       },
       1, ProviderErrorKind::Network},
      {"rate limited",
       [](auto& far, auto&) {
         far.play(ev::Failed{{ProviderErrorKind::RateLimited, "slow"}});
       },
       1, ProviderErrorKind::RateLimited},
      {"session ended",
       [](auto& far, auto&) {
         far.play(ev::Failed{{ProviderErrorKind::SessionEnded, "bye"}});
       },
       1, ProviderErrorKind::SessionEnded},
      {"provider closed", [](auto& far, auto&) { far.play(ev::Closed{"done"}); }, 1, std::nullopt},
      {"event channel ended", [](auto& far, auto&) { far.end(); }, 1, std::nullopt},
      {"uplink closed",
       [](auto& far, auto& side) {
         far.close_inputs();
         // The pump notices the closed uplink when it tries to send, so there has to be audio for
         // the next tick.
         side.write_capture(960, kSpeech);
       },
       1, std::nullopt},
      {"warning goes on", [](auto& far, auto&) { far.play(ev::Warning{"slow network"}); }, std::variant_npos,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    start();
    c.act(*far, *side);
    ticks(1);
    ASSERT_EQ(exit_index(), c.exit);
    const auto e = exit();
    if (c.exit == 2) {
      EXPECT_EQ(std::get<pump_exit::Failed>(*e).error.kind, *c.error);
    } else if (c.exit == 1) {
      const auto& error = std::get<pump_exit::Reconnect>(*e).error;
      EXPECT_EQ(error.has_value(), c.error.has_value());
      if (error) {
        EXPECT_EQ(error->kind, *c.error);
      }
    }
    side->stop.cancel();
    clock->advance(0ms);
  }
}

// A rate of 0 makes the resampler setup fail, so the pump ends during start(), before any tick of
// the test.
TEST_F(PumpTest, ASampleRateTheResamplerRefusesFailsTheConnection) {
  start(caps(0));
  ASSERT_EQ(exit_index(), 2u);
  const ProviderError error = std::get<pump_exit::Failed>(*exit()).error;
  EXPECT_EQ(error, (ProviderError{ProviderErrorKind::Unsupported, "sample rate"}));
}

// --- the stop -----------------------------------------------------------------

TEST_F(PumpTest, StopFinishesTheSessionAndReturnsStopped) {
  start();
  side->stop.cancel();
  clock->advance(0ms);
  ASSERT_EQ(exit_index(), 0u);
  const auto controls = far->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ctl::Close>(controls[0]));
}

// The pump is stuck on the 17th commit when the stop comes. From then on it has one second to
// finish: at 999 ms it still waits, and at 1000 ms it gives up.
TEST_F(PumpTest, AProviderThatStopsReadingHoldsUpTheStopForAtMostOneSecond) {
  start();
  // 16 commits fill the control channel; the 17th waits for room.
  for (int i = 0; i < 17; ++i) {
    side->stats->commit_requested.store(true);
    ticks(1);
  }
  EXPECT_FALSE(exit());
  side->stop.cancel();
  clock->advance(999ms);
  EXPECT_FALSE(exit());  // the finish waits for room a while
  clock->advance(1ms);
  EXPECT_EQ(exit_index(), 0u);
  // Only the 16 commits that had room got through. The controls are read last because reading them
  // earlier would make room.
  EXPECT_EQ(far->controls().size(), 16u);
}

// With 16 commits in the channel, the Close for the mode change has no room and the finish waits.
TEST_F(PumpTest, AStopEndsAFinishThatWaitsForRoomAsStopped) {
  start();
  for (int i = 0; i < 16; ++i) {
    side->stats->commit_requested.store(true);
    ticks(1);
  }
  side->mode.send(StreamMode{.run = false, .voice = true, .clone_voice = false});
  ticks(1);
  EXPECT_FALSE(exit());  // the finish waits for room
  side->stop.cancel();
  clock->advance(0ms);
  // The stop wins over the mode change that began the finish: the exit is 0 and not 3, and it
  // comes at once instead of after the second's wait.
  EXPECT_EQ(exit_index(), 0u);
}

}  // namespace
}  // namespace velm::engine
