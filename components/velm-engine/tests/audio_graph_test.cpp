// The session's audio graph on the fake backend, and the channel routing rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_graph.h"
#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-runtime/clock.h"

namespace velm::engine {
namespace {

using std::chrono::milliseconds;

const audio::MeetingTarget kZoom{audio::MeetingTarget::BundleId{"us.zoom.xos"}};

// A stream that reports when it is released.
class ObservedStream final : public audio::AudioStream {
 public:
  ObservedStream(std::unique_ptr<audio::AudioStream> inner, std::shared_ptr<std::atomic<bool>> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  ~ObservedStream() override {
    // The inner stream goes before the flag is set, so a true flag means its destructor has
    // finished. Left to member destruction, inner_ would be freed after this body, and a test
    // could read true while the device stream was still closing.
    inner_.reset();
    released_->store(true);
  }
  [[nodiscard]] std::string describe() const override { return inner_->describe(); }
  std::expected<void, audio::AudioError> stop() override { return inner_->stop(); }
  [[nodiscard]] bool is_running() const override { return inner_->is_running(); }

 private:
  std::unique_ptr<audio::AudioStream> inner_;
  // Shared with the backend and the test, so the flag can still be read after this stream is gone.
  std::shared_ptr<std::atomic<bool>> released_;
};

// The fake backend with scripted failures of its three opens, a gate that
// holds the voice-io open back, and a flag that tells when the voice-io
// stream is released.
class ScriptedBackend final : public audio::AudioBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<runtime::Clock> clock, bool fast = false)
      : fake_(std::move(clock), fast) {}

  // The three failures and the gate are plain members without a lock, and the voice io opens in
  // the background. A test must therefore set them before it calls audio_graph_open.
  std::optional<audio::AudioError> meeting_failure;
  std::optional<audio::AudioError> feed_failure;
  std::optional<audio::AudioError> voice_io_failure;
  std::shared_future<void> voice_io_gate;  // waited on before the voice io opens, when valid
  std::shared_ptr<std::atomic<bool>> voice_io_released = std::make_shared<std::atomic<bool>>(false);
  // Mutable because the open methods are const overrides, and atomic because the voice-io open can
  // run on another thread than the one reading the count.
  mutable std::atomic<int> feed_opens{0};
  mutable std::atomic<int> voice_io_opens{0};

  const audio::FakeBackend& fake() const { return fake_; }

  [[nodiscard]] std::string describe() const override { return fake_.describe(); }
  [[nodiscard]] std::expected<std::vector<audio::MeetingApp>, audio::AudioError> meeting_apps() const override {
    return fake_.meeting_apps();
  }
  [[nodiscard]] bool microphone_blocked() const override { return fake_.microphone_blocked(); }
  [[nodiscard]] std::expected<audio::PermissionState, audio::AudioError> permission_status(
      PermissionKind kind) const override {
    return fake_.permission_status(kind);
  }
  [[nodiscard]] audio::DeviceReport device_report() const override { return fake_.device_report(); }
  [[nodiscard]] audio::AccessibilityPrefs accessibility_prefs() const override {
    return fake_.accessibility_prefs();
  }
  [[nodiscard]] std::expected<std::vector<audio::OutputDevice>, audio::AudioError> output_devices() const override {
    return fake_.output_devices();
  }
  void set_output_device(std::optional<std::string> id) const override { fake_.set_output_device(std::move(id)); }

  [[nodiscard]] std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_meeting_capture(
      audio::MeetingTarget target, audio::FanOut sink) const override {
    if (meeting_failure) return std::unexpected(*meeting_failure);
    return fake_.open_meeting_capture(std::move(target), std::move(sink));
  }
  [[nodiscard]] std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_voice_io(
      audio::FanOut microphone_sink, audio::Mixer playback_source) const override {
    // Counted before the gate and the scripted failure, so the number tells attempts, not
    // successes, and 0 means the open was never tried.
    ++voice_io_opens;
    // A default-constructed shared_future has no state to wait on, so the gate is skipped unless a
    // test has installed one.
    if (voice_io_gate.valid()) voice_io_gate.wait();
    if (voice_io_failure) return std::unexpected(*voice_io_failure);
    auto opened = fake_.open_voice_io(std::move(microphone_sink), std::move(playback_source));
    // An error of the fake itself passes through unwrapped. An ObservedStream exists only after a
    // successful open, so voice_io_released stays false when the open fails.
    if (!opened) return opened;
    return std::make_unique<ObservedStream>(std::move(*opened), voice_io_released);
  }
  [[nodiscard]] std::expected<std::unique_ptr<audio::AudioStream>, audio::AudioError> open_virtual_cable_feed(
      audio::Mixer source) const override {
    ++feed_opens;
    if (feed_failure) return std::unexpected(*feed_failure);
    return fake_.open_virtual_cable_feed(std::move(source));
  }

 private:
  audio::FakeBackend fake_;
};

// Takes a device stream out of its shared handle and stops it.
void close_stream(const SharedStream& stream) {
  // The handle itself is null when the feed could not be opened, which lets close_graph run on
  // such a graph as well.
  if (!stream) return;
  // The lock is a temporary that ends with this statement, so the stream is destroyed by the reset
  // below with the lock already free. That matters because the destruction may block until a
  // worker ends. The move leaves null in the handle, so closing it again does nothing.
  std::unique_ptr<audio::AudioStream> taken = std::move(*stream->lock());
  taken.reset();
}

// Closes every device stream of the graph as the stop does. On virtual time
// the fake workers only see the stop when their sleep ends, so a helper
// thread closes while this thread moves time on.
void close_graph(const GraphHandles& handles, runtime::VirtualClock* clock) {
  auto close_all = [&] {
    close_voice_io(*handles.voice_io_slot);
    close_stream(handles.meeting_stream);
    close_stream(handles.feed_stream);
  };
  // Without a virtual clock time moves by itself, so the streams can be closed on this thread.
  if (clock == nullptr) return close_all();
  // Written by the closer thread and read by the loop that advances the clock, hence atomic. It is
  // set after the last stream is closed, so the clock keeps moving for as long as a worker may
  // still be asleep.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    close_all();
    closed = true;
  });
  while (!closed) clock->advance(milliseconds(10));
  // A std::thread that is still joinable when destroyed ends the program, and the closer uses
  // locals of this function by reference.
  closer.join();
}

// The bound is inclusive, so a tolerance of 0 counts exact matches.
std::size_t count_near(const std::vector<float>& samples, float value, float tolerance) {
  return static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(), [&](float s) { return std::fabs(s - value) <= tolerance; }));
}

TEST(AudioGraph, SamplesFlowFromTheDevicesToTheRingsAndBack) {
  // Declared first and so destroyed last: its end joins the opener threads, after the graph and
  // the test's own backend reference are gone.
  VoiceIoOpeners openers;
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto backend = std::make_shared<ScriptedBackend>(clock);
  GainCells gains = make_gain_cells();
  // Set before the graph opens, so that no microphone sound can get into the recording while the
  // gain is still up.
  gains.passthrough_gain->store(0.0f);  // the virtual mic then carries the translation alone

  auto graph = audio_graph_open(kZoom, backend, gains, openers);
  ASSERT_TRUE(graph.has_value());
  EXPECT_FALSE(graph->feed_error.has_value());
  ASSERT_NE(graph->handles.feed_stream, nullptr);
  // Compares the cells, not the values in them: the graph must use the caller's own cells, or a
  // later gain change would not reach its mixers.
  EXPECT_EQ(graph->handles.gains.listen_gain, gains.listen_gain);

  // The voice io opens in the background and says so once.
  const std::optional<VoiceIoResult> reply = graph->voice_io_reply.blocking_recv();
  // Two layers of result: the optional tells whether a reply came at all, the value inside whether
  // the device opened. Waiting for the reply before the clock moves makes sure the voice io is
  // there for the whole 200 ms.
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->has_value());
  EXPECT_NE(graph->handles.voice_io_slot->lock()->stream, nullptr);

  // Translated speech as the two pumps would write it.
  const std::vector<float> me_speech(4'800, 0.5f);
  // At 480 samples per 10 ms, 4,800 samples last 100 ms, so both clips can play out within the 200
  // ms below. The levels 0.5 and 0.25 differ so that each recording shows which voice it carried.
  const std::vector<float> them_speech(4'800, 0.25f);
  // A smaller return value would mean that the ring did not take the whole clip, and the counts
  // further down would not hold.
  ASSERT_EQ(graph->me_voice.push(me_speech), me_speech.size());
  ASSERT_EQ(graph->them_voice.push(them_speech), them_speech.size());

  clock->advance(milliseconds(200));

  // The meeting's sound reached the "them" capture ring unchanged: one frame
  // at the open and one per 10 ms since.
  constexpr std::size_t kMeetingSamples = 21 * 480;
  // 200 ms give 20 frames and the open gives one more: 21 * 480 = 10,080 samples. The ring must
  // hold the same number as the counter, which shows that nothing was dropped on the way.
  EXPECT_EQ(graph->handles.meeting_stats->samples.load(), kMeetingSamples);
  ASSERT_EQ(graph->them_capture.available(), kMeetingSamples);
  std::vector<float> captured(kMeetingSamples);
  ASSERT_EQ(graph->them_capture.pop(captured), kMeetingSamples);
  const std::vector<float> clip = audio::fake_test_clip();
  // This form of std::equal takes its length from the first range, so the clip has to be at least
  // 10,080 samples long.
  EXPECT_TRUE(std::equal(captured.begin(), captured.end(), clip.begin()));
  // The microphone reached the "me" capture ring.
  EXPECT_GT(graph->handles.microphone_stats->samples.load(), 0u);
  EXPECT_EQ(graph->me_capture.available(), graph->handles.microphone_stats->samples.load());

  // The virtual mic played the user's translation and nothing of the muted
  // passthrough.
  const std::vector<float> virtual_mic = backend->fake().virtual_mic().snapshot();
  // Both counts use a tolerance of 0 and together must cover the whole recording: 4,800 samples at
  // exactly 0.5 and the rest at exactly 0. Any leak of the passthrough would fall outside both and
  // break the second count.
  EXPECT_EQ(count_near(virtual_mic, 0.5f, 0.0f), me_speech.size());
  EXPECT_EQ(count_near(virtual_mic, 0.0f, 0.0f), virtual_mic.size() - me_speech.size());

  // The headphones played the others' translation over their original at 0.2.
  const std::vector<float> headphones = backend->fake().playback().snapshot();
  // The original at gain 0.2 with a peak of 0.05 reaches 0.01, plus a little room for rounding.
  // Samples with speech then lie within about 0.24 to 0.26 and the others within -0.01 to 0.01, so
  // the two counts cannot overlap.
  constexpr float kOriginalPeak = 0.2f * 0.05f + 1e-6f;
  EXPECT_EQ(count_near(headphones, 0.25f, kOriginalPeak), them_speech.size());
  EXPECT_EQ(count_near(headphones, 0.0f, kOriginalPeak), headphones.size() - them_speech.size());
  // The projection turns samples of 0.2 and above into 0, which takes the speech out of the
  // search: 0.25 counts as 0 and loses to 0.0098. The maximum is then the loudest sample of the
  // original, and it proves that the original was really mixed in and not just silent.
  EXPECT_GT(std::ranges::max(headphones, {}, [](float s) { return s < 0.2f ? s : 0.0f; }), 0.009f);

  close_graph(graph->handles, clock.get());
  // Shows that closing destroyed the stream, not merely that the slot was emptied.
  EXPECT_TRUE(backend->voice_io_released->load());
  EXPECT_TRUE(graph->handles.voice_io_slot->lock()->closed);
}

// The gate holds the opener inside the backend while the slot is closed. When the open then
// succeeds, the opener must notice the closed slot and drop the stream instead of storing it.
TEST(AudioGraph, VoiceIoOpenedAfterTheStopIsReleasedAtOnce) {
  VoiceIoOpeners openers;
  auto backend = std::make_shared<ScriptedBackend>(runtime::system_clock(), /*fast=*/true);
  // Declared after the openers, so it is destroyed before them. If an assertion leaves the test
  // early, the broken promise still ends the wait on the gate, and joining the opener cannot hang.
  std::promise<void> gate;
  backend->voice_io_gate = gate.get_future().share();

  auto graph = audio_graph_open(kZoom, backend, make_gain_cells(), openers);
  ASSERT_TRUE(graph.has_value());
  close_voice_io(*graph->handles.voice_io_slot);  // the session stops first
  gate.set_value();

  const std::optional<VoiceIoResult> reply = graph->voice_io_reply.blocking_recv();
  ASSERT_TRUE(reply.has_value());
  // The reply is still a success, because the device did open; that the session had already
  // stopped is not an open error.
  EXPECT_TRUE(reply->has_value());
  // Read as soon as the reply has arrived, so the opener has to release the stream before it sends
  // the reply.
  EXPECT_TRUE(backend->voice_io_released->load());
  EXPECT_EQ(graph->handles.voice_io_slot->lock()->stream, nullptr);

  // The meeting and feed streams are still open here. The voice-io slot is closed a second time,
  // which close_voice_io has to accept.
  close_graph(graph->handles, nullptr);
}

TEST(AudioGraph, AnOpenerStillRunningIsJoinedWhenItsOwnerEnds) {
  std::promise<void> gate;
  // A plain bool is enough: the join at the end of the inner scope orders the opener's write
  // before the read below.
  bool opened = false;
  {
    VoiceIoOpeners openers;
    // The captured future can only be moved, so start must take callables that cannot be copied.
    openers.start([device = gate.get_future(), &opened]() mutable {
      device.wait();
      opened = true;
    });
    // Opened just before the scope ends, so the opener may still be at work when the join begins.
    // If the gate stayed shut, the join would wait forever.
    gate.set_value();
  }
  EXPECT_TRUE(opened);  // the end waited for the open; a detached opener could still be running here
}

TEST(AudioGraph, FailuresOfTheThreeOpens) {
  VoiceIoOpeners openers;
  const audio::AudioError refused = audio::AudioError::device_unavailable("refused");

  {  // The meeting capture fails the whole graph; nothing else is opened.
    auto backend = std::make_shared<ScriptedBackend>(runtime::system_clock(), true);
    backend->meeting_failure = audio::AudioError::meeting_app_not_found("us.zoom.xos");
    auto graph = audio_graph_open(kZoom, backend, make_gain_cells(), openers);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error(), *backend->meeting_failure);
    // Both counters rise before any scripted failure is looked at, so zeros rule out even a failed
    // attempt.
    EXPECT_EQ(backend->feed_opens.load(), 0);
    EXPECT_EQ(backend->voice_io_opens.load(), 0);
  }
  {  // Without the feed the graph goes on and keeps the feed's error.
    auto backend = std::make_shared<ScriptedBackend>(runtime::system_clock(), true);
    backend->feed_failure = audio::AudioError::driver_not_installed();
    auto graph = audio_graph_open(kZoom, backend, make_gain_cells(), openers);
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->feed_error, audio::AudioError::driver_not_installed());
    // The shared handle is null here, not a handle holding an empty stream; close_stream relies on
    // that difference.
    EXPECT_EQ(graph->handles.feed_stream, nullptr);
    const auto reply = graph->voice_io_reply.blocking_recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->has_value());
    close_graph(graph->handles, nullptr);
  }
  {  // A voice io that cannot open is reported through the reply only.
    auto backend = std::make_shared<ScriptedBackend>(runtime::system_clock(), true);
    backend->voice_io_failure = refused;
    auto graph = audio_graph_open(kZoom, backend, make_gain_cells(), openers);
    ASSERT_TRUE(graph.has_value());
    const auto reply = graph->voice_io_reply.blocking_recv();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error(), refused);
    EXPECT_EQ(graph->handles.voice_io_slot->lock()->stream, nullptr);
    // The meeting capture must stay open when the voice io fails, so the session can go on without
    // it.
    EXPECT_NE(graph->handles.meeting_stream->lock()->get(), nullptr);
    close_graph(graph->handles, nullptr);
  }
}

TEST(HasVoice, TheTwentyNineLanguagesWithSpeech) {
  const std::set<std::string_view> voiced = {"zh", "en", "ja", "ko", "es", "fr", "de", "pt", "ru", "vi",
                                             "th", "id", "ar", "it", "tr", "hi", "ms", "nl", "ur", "nb",
                                             "sv", "da", "he", "fi", "pl", "is", "cs", "fil", "fa"};
  // Walks the enum by number, which needs its values to run from 0 to kLanguageCount - 1 without
  // gaps. Comparing with membership in the set catches a missing voice as well as an extra one.
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const auto language = static_cast<Language>(i);
    EXPECT_EQ(has_voice(language), voiced.contains(language_code(language))) << language_code(language);
  }
  // One past the last language: the lookup must answer false for a value outside the enum's range.
  EXPECT_FALSE(has_voice(static_cast<Language>(kLanguageCount)));
}

// The baseline: a live session with subtitles and listening on, push-to-talk
// with the key up, the feed open, a "me" stream, nothing queued.
RoutingInputs live_inputs() {
  // Fields not named here keep their defaults. The cases rely on that for paused, them_failed,
  // me_failed and me_backlog.
  return RoutingInputs{.channels = default_channel_state(),
                       .languages = {.mine = Language::zh, .theirs = Language::en},
                       .feed_open = true,
                       .has_me_stream = true,
                       .clone_voice_allowed = true,
                       .listen_original_voice = true};
}

// With the key up, me_send_allowed is false while me_mode still has run set: the connection is
// kept, and pressing the key changes a flag without reopening the session.
Routing live_routing() {
  return Routing{.listen_gain = 1.0f,
                 .original_gain = 0.2f,
                 .speak_gain = 1.0f,
                 .passthrough_gain = 1.0f,
                 .them_send_allowed = true,
                 .them_voice_out = true,
                 .me_send_allowed = false,
                 .me_voice_out = true,
                 .them_mode = {.run = true, .voice = true, .clone_voice = true},
                 .me_mode = StreamMode{.run = true, .voice = true, .clone_voice = true}};
}

// Listening contributes nothing: the original plays at full gain.
void not_listening(Routing& r) {
  // them_mode is left alone on purpose. Turning listening off by itself must not change the mode,
  // since a changed mode makes the stream task reopen its connection.
  r.listen_gain = 0.0f;
  r.original_gain = 1.0f;
  r.them_voice_out = false;
}
// Speaking contributes nothing and the "me" side disconnects.
void not_speaking(Routing& r) {
  // Dereferences me_mode, so it must run while the optional still holds a value. The passthrough
  // stays at its baseline of 1.0: without translated speech the user's own voice goes through.
  r.speak_gain = 0.0f;
  r.me_voice_out = false;
  r.me_mode->run = false;
  r.me_mode->voice = false;
}

// A row edits the baseline inputs and the baseline result, so it lists just what differs from the
// live session.
struct RoutingCase {
  const char* name;
  std::function<void(RoutingInputs&)> given;
  std::function<void(Routing&)> expect;
};

TEST(RouteChannels, Table) {
  const std::vector<RoutingCase> cases = {
      {"live baseline", [](RoutingInputs&) {}, [](Routing&) {}},
      {"paused",
       [](RoutingInputs& in) { in.paused = true; },
       [](Routing& r) {
         // not_speaking is not used here because a pause clears run but leaves me_mode's voice
         // flag set. The passthrough also stays at 1.0, so the meeting still hears the user unless
         // the microphone is muted, as in the next case.
         not_listening(r);
         r.speak_gain = 0.0f;
         r.them_send_allowed = false;
         r.me_voice_out = false;
         r.them_mode.run = false;
         r.me_mode->run = false;
       }},
      {"paused and muted",
       [](RoutingInputs& in) {
         in.paused = true;
         in.channels.mic_muted = true;
       },
       [](Routing& r) {
         not_listening(r);
         not_speaking(r);
         r.passthrough_gain = 0.0f;
         r.them_send_allowed = false;
         r.them_mode.run = false;
       }},
      {"original volume 35 while listening",
       [](RoutingInputs& in) { in.channels.original_volume_percent = 35; },
       [](Routing& r) { r.original_gain = 0.35f; }},
      {"original volume 35 without listening",
       [](RoutingInputs& in) {
         // The volume applies only under a translation: with listening off the original plays at
         // 1.0, not at 0.35.
         in.channels.original_volume_percent = 35;
         in.channels.listen = false;
       },
       not_listening},
      {"original volume past 100 never amplifies",
       [](RoutingInputs& in) { in.channels.original_volume_percent = 200; },
       [](Routing& r) { r.original_gain = 1.0f; }},
      {"mine without voice (yue)",
       [](RoutingInputs& in) { in.languages.mine = Language::yue; },
       [](Routing& r) {
         // Subtitles still need the text, so sending and run stay on and the provider is merely
         // asked for no speech.
         not_listening(r);
         r.them_mode.voice = false;
       }},
      {"mine from el on, subtitles off",
       [](RoutingInputs& in) {
         in.languages.mine = Language::el;
         in.channels.subtitles = false;
       },
       [](Routing& r) {
         // With neither speech nor subtitles nothing of theirs needs translating, so sending
         // stops, yet run stays set and the connection is kept.
         not_listening(r);
         r.them_send_allowed = false;
         r.them_mode.voice = false;
       }},
      {"theirs without voice",
       [](RoutingInputs& in) { in.languages.theirs = Language::uk; },
       not_speaking},
      {"theirs without voice, muted",
       [](RoutingInputs& in) {
         in.languages.theirs = Language::yue;
         in.channels.mic_muted = true;
       },
       [](Routing& r) {
         not_speaking(r);
         r.passthrough_gain = 0.0f;
       }},
      {"feed failed, continuous",
       [](RoutingInputs& in) {
         // Continuous speaking would normally silence the passthrough and allow sending. Without a
         // feed the translation has nowhere to go, so neither happens.
         in.feed_open = false;
         in.channels.speak_mode = SpeakMode::continuous;
       },
       not_speaking},
      {"push-to-talk, key up, translation queued",
       [](RoutingInputs& in) { in.me_backlog = 4'800; },
       [](Routing& r) { r.passthrough_gain = 0.0f; }},
      {"push-to-talk, key down",
       [](RoutingInputs& in) { in.channels.push_to_talk_pressed = true; },
       [](Routing& r) {
         // The original voice gives way while the key is down, and also with the key up as long as
         // translated speech is queued, so the two do not play over each other.
         r.passthrough_gain = 0.0f;
         r.me_send_allowed = true;
       }},
      {"continuous",
       [](RoutingInputs& in) { in.channels.speak_mode = SpeakMode::continuous; },
       [](Routing& r) {
         r.passthrough_gain = 0.0f;
         r.me_send_allowed = true;
       }},
      {"speaking off with translation queued",
       [](RoutingInputs& in) {
         // The queue silences the passthrough only while speaking is on; here the 4,800 queued
         // samples are ignored and it stays at 1.0.
         in.channels.speak_mode = SpeakMode::off;
         in.me_backlog = 4'800;
       },
       not_speaking},
      {"everything off",
       [](RoutingInputs& in) {
         in.channels.subtitles = false;
         in.channels.listen = false;
         in.channels.speak_mode = SpeakMode::off;
       },
       [](Routing& r) {
         not_listening(r);
         not_speaking(r);
         r.them_send_allowed = false;
         r.them_mode.run = false;
       }},
      {"them failed, listening, speaking off",
       [](RoutingInputs& in) {
         in.them_failed = true;
         in.channels.speak_mode = SpeakMode::off;
       },
       [](Routing& r) {
         // A failed side loses run when nothing else keeps the session active. In the next case
         // push-to-talk speaking is on, and them_mode keeps run although that side has failed.
         not_speaking(r);
         r.them_mode.run = false;
       }},
      {"them failed, speaking keeps the session active",
       [](RoutingInputs& in) { in.them_failed = true; }, [](Routing&) {}},
      {"them failed, me failed",
       [](RoutingInputs& in) {
         in.them_failed = true;
         in.me_failed = true;
       },
       [](Routing& r) {
         r.them_mode.run = false;
         r.me_mode->run = false;
       }},
      {"no me stream: speaking alone does not keep the session active",
       [](RoutingInputs& in) {
         in.has_me_stream = false;
         in.channels.subtitles = false;
         in.channels.listen = false;
         in.channels.speak_mode = SpeakMode::continuous;
       },
       [](Routing& r) {
         // Gains and flags follow the speak mode even without a "me" stream; me_mode alone is
         // empty, and apply_routing then has no mode to send.
         not_listening(r);
         r.passthrough_gain = 0.0f;
         r.me_send_allowed = true;
         r.them_send_allowed = false;
         r.them_mode.run = false;
         r.me_mode.reset();
       }},
      {"no clone voices",
       [](RoutingInputs& in) {
         in.clone_voice_allowed = false;
         in.listen_original_voice = false;
       },
       [](Routing& r) {
         r.them_mode.clone_voice = false;
         r.me_mode->clone_voice = false;
       }},
  };
  for (const RoutingCase& c : cases) {
    // Both baselines are built anew for each row, so an edit cannot leak into the next one. A
    // failed comparison prints the row's name and the loop goes on.
    RoutingInputs in = live_inputs();
    c.given(in);
    Routing expected = live_routing();
    c.expect(expected);
    EXPECT_EQ(route_channels(in), expected) << c.name;
  }
}

struct LiveFixture {
  // The receivers stand in for the two stream tasks: has_changed tells whether a task would have
  // been woken.
  runtime::WatchReceiver<StreamMode> them_rx;
  runtime::WatchReceiver<StreamMode> me_rx;
  LiveAudio live;
};

LiveFixture live_audio() {
  auto [them_tx, them_rx] = runtime::watch(StreamMode{});
  auto [me_tx, me_rx] = runtime::watch(StreamMode{});
  // No devices and no segments are attached, and feed_open is a bare flag. Applying a routing must
  // get by with the gain cells, the stats and the two watch senders.
  LiveAudio live{.gains = make_gain_cells(),
                 .them_stats = std::make_shared<StreamStats>(StreamSide::them),
                 .me_stats = std::make_shared<StreamStats>(StreamSide::me),
                 .segments = nullptr,
                 .them_mode = std::make_shared<runtime::WatchSender<StreamMode>>(std::move(them_tx)),
                 .meeting_stream = {},
                 .voice_io_slot = std::make_shared<VoiceIoSlot>(),
                 .feed_stream = {},
                 .me_mode = std::make_shared<runtime::WatchSender<StreamMode>>(std::move(me_tx)),
                 .feed_open = true};
  return {std::move(them_rx), std::move(me_rx), std::move(live)};
}

TEST(ApplyRouting, StoresGainsAndFlagsAndWakesStreamsOnlyOnChange) {
  LiveFixture f = live_audio();
  RoutingInputs in = live_inputs();
  in.channels.original_volume_percent = 35;
  in.channels.speak_mode = SpeakMode::continuous;

  apply_routing(route_channels(in), f.live);
  EXPECT_EQ(f.live.gains.listen_gain->load(), 1.0f);
  EXPECT_EQ(f.live.gains.original_gain->load(), 0.35f);
  EXPECT_EQ(f.live.gains.speak_gain->load(), 1.0f);
  EXPECT_EQ(f.live.gains.passthrough_gain->load(), 0.0f);
  EXPECT_TRUE(f.live.them_stats->send_allowed.load());
  EXPECT_TRUE(f.live.them_stats->voice_out.load());
  EXPECT_TRUE(f.live.me_stats->send_allowed.load());
  EXPECT_TRUE(f.live.me_stats->voice_out.load());
  ASSERT_TRUE(f.them_rx.has_changed());
  ASSERT_TRUE(f.me_rx.has_changed());
  // Reading through borrow_and_update marks the value as seen; otherwise the has_changed checks
  // below would still report this first change. The inner parentheses keep the macro from
  // splitting the braced list at its commas.
  EXPECT_EQ(f.them_rx.borrow_and_update(), (StreamMode{.run = true, .voice = true, .clone_voice = true}));
  EXPECT_EQ(f.me_rx.borrow_and_update(), (StreamMode{.run = true, .voice = true, .clone_voice = true}));

  // The monitor re-applies the same state on every tick: no stream wakes.
  apply_routing(route_channels(in), f.live);
  // A needless wake would be costly: the stream task reopens its provider connection when its pump
  // ends on a mode change.
  EXPECT_FALSE(f.them_rx.has_changed());
  EXPECT_FALSE(f.me_rx.has_changed());

  // A gain-only change (listening off) leaves the provider sessions alone.
  in.channels.listen = false;
  apply_routing(route_channels(in), f.live);
  EXPECT_EQ(f.live.gains.listen_gain->load(), 0.0f);
  EXPECT_EQ(f.live.gains.original_gain->load(), 1.0f);
  // Speech output stops through this flag, which is separate from the voice field of StreamMode,
  // so the session can stay open.
  EXPECT_FALSE(f.live.them_stats->voice_out.load());
  EXPECT_FALSE(f.them_rx.has_changed());
  EXPECT_FALSE(f.me_rx.has_changed());

  // Pausing stops both sides.
  in.paused = true;
  apply_routing(route_channels(in), f.live);
  ASSERT_TRUE(f.them_rx.has_changed());
  ASSERT_TRUE(f.me_rx.has_changed());
  // With run cleared, the stream task goes into its idle wait and reports the side as off.
  EXPECT_FALSE(f.them_rx.borrow_and_update().run);
  EXPECT_FALSE(f.me_rx.borrow_and_update().run);
  EXPECT_FALSE(f.live.them_stats->send_allowed.load());
  EXPECT_FALSE(f.live.me_stats->send_allowed.load());
}

TEST(ApplyRouting, SessionWithoutMeStreamLeavesMeModeAlone) {
  LiveFixture f = live_audio();
  // Drops the sole owner of the sender, so the channel has no sender left. The last check relies
  // on that not counting as a change, and on a new receiver treating its first value as seen.
  f.live.me_mode = nullptr;
  RoutingInputs in = live_inputs();
  in.has_me_stream = false;
  apply_routing(route_channels(in), f.live);
  EXPECT_TRUE(f.them_rx.has_changed());
  EXPECT_FALSE(f.me_rx.has_changed());
}

}  // namespace
}  // namespace velm::engine
