// The backend's portable logic (first report, reopen loop and its pause,
// device-change following, echo reference, silent packets, queries) on the
// scripted device world, driven on virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "velm/velm-platform/device_backend.h"
#include "velm/velm-platform/fake_world.h"
#include "velm/velm-runtime/clock.h"
#include "workers.h"

namespace velm::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRing = 48'000;

// The capture side of a test: the fan-out is moved into the backend, while the consumer end of its
// only ring stays here to read what the microphone worker pushed.
struct Capture {
  audio::FanOut fan_out;
  std::optional<audio::RingConsumer> consumer;

  static Capture make() {
    auto [producer, consumer] = audio::make_sample_ring(kRing);
    Capture capture;
    capture.fan_out.outputs.push_back(std::move(producer));
    capture.consumer.emplace(std::move(consumer));
    return capture;
  }
  std::vector<float> drain() {
    std::vector<float> out(consumer->available());
    // The vector is sized by what was available, then cut to what pop really delivered.
    out.resize(consumer->pop(out));
    return out;
  }
};

// The reverse of Capture: the mixer goes to the backend and the test keeps the producer end. The
// gain of 1.0 lets the tests compare played samples with the pushed ones exactly.
struct Playback {
  audio::Mixer mixer;
  std::optional<audio::RingProducer> producer;

  static Playback make() {
    auto [producer, consumer] = audio::make_sample_ring(kRing);
    Playback playback;
    playback.mixer.sources.emplace_back(std::move(consumer), std::make_shared<audio::SharedGain>(1.0F));
    playback.producer.emplace(std::move(producer));
    return playback;
  }
};

double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (const float s : samples) sum += double(s) * s;
  // An empty span gives 0, which avoids dividing by zero and makes a level check fail plainly if
  // nothing was captured.
  return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

class FakeWorldBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    world->add_endpoint(Flow::Render, {"speakers", "Speakers", false});
    world->add_endpoint(Flow::Capture, {"mic", "Built-in Microphone", std::nullopt},
                        {.frequency = 440.0F, .amplitude = 0.5F, .monitor_of = std::nullopt});
  }

  // Runs a call that may stop running workers (a failing open) while virtual
  // time moves on.
  template <typename Call>
  auto on_virtual_time(Call call) {
    // An optional, because the result type need not have a default constructor. The caller thread
    // fills it before it sets `done`, and it is read only after the join, so it needs no lock.
    std::optional<decltype(call())> result;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      result.emplace(call());
      done = true;
    });
    while (!done) clock->advance(5ms);
    caller.join();
    return std::move(*result);
  }

  // Stops from a helper thread while virtual time moves on; the workers only
  // see the flag once their sleep ends.
  void stop(audio::AudioStream& stream) {
    on_virtual_time([&] { return stream.stop(); });
  }

  std::size_t opens(Flow flow, const std::string& id) const {
    std::size_t count = 0;
    // Counts successful opens only; refused attempts are in the same list but add nothing.
    for (const auto& attempt : world->open_attempts()) count += attempt.flow == flow && attempt.id == id && attempt.ok;
    return count;
  }

  // The order of these three members matters: the world is built from the clock, and the backend
  // from both.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeDeviceWorld> world = std::make_shared<FakeDeviceWorld>(clock);
  DeviceBackend backend{{.world = world, .clock = clock, .name = "FakeWorldBackend", .open_timeout = 10s}};
};

TEST_F(FakeWorldBackend, VoiceIoCarriesBothDirections) {
  auto capture = Capture::make();
  auto playback = Playback::make();
  const std::vector<float> voice(4800, 0.25F);
  playback.producer->push(voice);
  auto stream = backend.open_voice_io(std::move(capture.fan_out), std::move(playback.mixer));
  ASSERT_TRUE(stream) << audio::audio_error_display(stream.error());
  clock->advance(200ms);
  const auto heard = capture.drain();
  // 19 blocks of 480 are 9120 samples. This is a lower bound, so the test does not depend on the
  // exact moment at which capture began.
  EXPECT_GE(heard.size(), 19U * 480U);
  // The scripted microphone is a sine of amplitude 0.5, whose RMS is 0.5 / sqrt(2), about 0.354.
  EXPECT_NEAR(rms(heard), 0.5 / std::sqrt(2.0), 0.01);
  const auto played = world->played("speakers");
  // Playback goes on after the pushed voice has run out, so more may have been played; only the
  // first 4800 samples are compared.
  ASSERT_GE(played.size(), voice.size());
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 4800), voice);
  EXPECT_EQ(backend.output_choice()->current.get(), "speakers");
  // Exactly one entry: the microphone worker picked up the endpoint that the playback worker
  // stored, and did not set it again on later passes.
  EXPECT_EQ(world->echo_references(), std::vector<std::string>{"speakers"});
  EXPECT_TRUE((*stream)->is_running());
  stop(**stream);
  EXPECT_FALSE((*stream)->is_running());
  EXPECT_TRUE((*stream)->stop());  // a second stop finds nothing to do
}

TEST_F(FakeWorldBackend, FirstOpenFailuresAreReportedAndNothingStaysRunning) {
  struct Case {
    const char* name;
    std::function<void(FakeDeviceWorld&)> script;
    bool feed;
    AudioError expected;
  };
  const Case cases[] = {
      {"no output", [](FakeDeviceWorld& w) { w.remove_endpoint(Flow::Render, "speakers"); }, false,
       AudioError::device_unavailable("no output device")},
      {"no microphone", [](FakeDeviceWorld& w) { w.remove_endpoint(Flow::Capture, "mic"); }, false,
       AudioError::device_unavailable("no microphone")},
      {"record refused",
       [](FakeDeviceWorld& w) { w.refuse_opens(Flow::Capture, "mic", AudioError::permission_denied(PermissionKind::microphone)); },
       false, AudioError::permission_denied(PermissionKind::microphone)},
      {"no cable", [](FakeDeviceWorld&) {}, true, AudioError::driver_not_installed()},
  };
  for (const Case& c : cases) {
    // Each case gets a new world, so that one script does not affect the next. The fixture's
    // backend still holds the old world, which is why a fresh backend is built, and SetUp is
    // called by hand to add the two endpoints again.
    world = std::make_shared<FakeDeviceWorld>(clock);
    SetUp();
    DeviceBackend fresh({.world = world, .clock = clock});
    // Runs after SetUp, because the scripts remove or block the endpoints added there, and before
    // the open that has to fail.
    c.script(*world);
    auto playback = Playback::make();
    // When one worker fails its first open, the other may already be running and has to be
    // stopped, which needs the clock to move.
    auto result = on_virtual_time([&] {
      return c.feed ? fresh.open_virtual_cable_feed(std::move(playback.mixer))
                    : fresh.open_voice_io(Capture::make().fan_out, std::move(playback.mixer));
    });
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    // The rejected mixer was released: its writer sees nobody reading.
    EXPECT_EQ(world->open_streams(Flow::Render, "speakers"), 0U) << c.name;
    // Only the refused recording counts as blocked; a missing microphone does not.
    EXPECT_EQ(fresh.microphone_blocked(), c.expected.kind == AudioError::Kind::PermissionDenied) << c.name;
  }
}

TEST_F(FakeWorldBackend, LostDeviceIsReopenedAfterThePauseAndStopCutsThePauseShort) {
  auto playback = Playback::make();
  auto stream = backend.open_voice_io(Capture::make().fan_out, std::move(playback.mixer));
  ASSERT_TRUE(stream);
  clock->advance(50ms);
  const auto lost_at = clock->now();
  // The refusal is in place before the stream fails, so the first reopen already meets it.
  world->refuse_opens(Flow::Render, "speakers", AudioError::device_unavailable("busy"));
  world->fail_streams(Flow::Render, "speakers");
  // Long enough for two retries but not three: they fall at about 500 ms and 1000 ms after the
  // loss, and the next would come at about 1500 ms.
  clock->advance(1200ms);
  std::vector<runtime::TimePoint> retries;
  for (const auto& attempt : world->open_attempts()) {
    if (attempt.id == "speakers" && !attempt.ok) retries.push_back(attempt.at);
  }
  // Never a spin: one attempt per pause of 500 ms.
  ASSERT_EQ(retries.size(), 2U);
  // The pause starts only when the worker notices the loss, which may take up to 20 ms here. The
  // second gap is exact, because a refused open takes no virtual time.
  EXPECT_GE(retries[0] - lost_at, 500ms);
  EXPECT_LE(retries[0] - lost_at, 520ms);
  EXPECT_EQ(retries[1] - retries[0], 500ms);
  EXPECT_TRUE((*stream)->is_running());  // nothing is reported after the first report

  world->refuse_opens(Flow::Render, "speakers", std::nullopt);
  // Longer than one pause of 500 ms, so one retry is sure to fall into it. The expected count of 2
  // is the first open and this reopen.
  clock->advance(600ms);
  EXPECT_EQ(opens(Flow::Render, "speakers"), 2U);

  world->refuse_opens(Flow::Render, "speakers", AudioError::device_unavailable("busy"));
  world->fail_streams(Flow::Render, "speakers");
  clock->advance(100ms);  // now inside the pause
  // Stop within one pause step: once the flag is up, 50 ms of virtual time
  // must be enough for both workers to end.
  auto stopped = std::async(std::launch::async, [&] { return (*stream)->stop(); });
  while ((*stream)->is_running()) std::this_thread::yield();
  clock->advance(50ms);
  // These 30 s are real time, a generous limit for the threads to be scheduled; the virtual clock
  // has moved by only 50 ms.
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  clock->advance(1s);  // lets a late worker end so that the test never hangs
}

TEST_F(FakeWorldBackend, DeviceEventsReopenOnlyWhenTheEndpointChanges) {
  auto stream = backend.open_voice_io(Capture::make().fan_out, Playback::make().mixer);
  ASSERT_TRUE(stream);
  clock->advance(50ms);
  // Both calls are device events, but the output still resolves to the id \"speakers\", and only
  // ids are compared, so neither may cause a reopen.
  world->add_endpoint(Flow::Render, {"headset", "USB Headset", true});
  world->rename_endpoint(Flow::Render, "speakers", "Speakers (renamed)");
  clock->advance(300ms);
  EXPECT_EQ(opens(Flow::Render, "speakers"), 1U);
  EXPECT_EQ(opens(Flow::Capture, "mic"), 1U);

  backend.set_output_device("headset");
  clock->advance(110ms);  // within one wait
  EXPECT_EQ(opens(Flow::Render, "headset"), 1U);
  EXPECT_EQ(backend.output_choice()->current.get(), "headset");
  // The microphone worker reads the current output at the top of its loop, so it may need one more
  // wait before it passes the new reference on.
  clock->advance(110ms);
  EXPECT_EQ(world->echo_references(), (std::vector<std::string>{"speakers", "headset"}));

  // The headset is still the preferred output, but it is no longer there, so resolving falls back
  // to the default speakers.
  world->remove_endpoint(Flow::Render, "headset");  // back to the default output
  clock->advance(110ms);
  EXPECT_EQ(opens(Flow::Render, "speakers"), 2U);

  world->add_endpoint(Flow::Capture, {"usb-mic", "USB Microphone", std::nullopt}, {.frequency = 1000.0F, .amplitude = 0.1F, .monitor_of = std::nullopt});
  world->set_default_endpoint(Flow::Capture, "usb-mic");
  clock->advance(110ms);
  EXPECT_EQ(opens(Flow::Capture, "usb-mic"), 1U);
  // After a reopen the reference is set again on the new stream.
  clock->advance(20ms);
  EXPECT_EQ(world->echo_references().back(), "speakers");
  // The four are speakers at the start, headset after the switch, speakers after the fallback, and
  // speakers once more on the new microphone stream.
  EXPECT_EQ(world->echo_references().size(), 4U);
  stop(**stream);
}

TEST_F(FakeWorldBackend, FeedFindsTheVirtualMicAndFollowsItThroughARestart) {
  ASSERT_TRUE(backend.ensure_virtual_mic());
  auto playback = Playback::make();
  const std::vector<float> voice(960, 0.5F);
  playback.producer->push(voice);
  auto stream = backend.open_virtual_cable_feed(std::move(playback.mixer));
  ASSERT_TRUE(stream);
  clock->advance(50ms);
  const auto played = world->played(std::string(kFeedSinkId));
  ASSERT_GE(played.size(), voice.size());
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 960), voice);
  // Removing both parts of the virtual microphone plays the part of a sound server restart.
  world->remove_endpoint(Flow::Render, std::string(kFeedSinkId));
  world->remove_endpoint(Flow::Capture, std::string(kMicSourceId));
  // Covers the failed reopens in between. The stream still counts as running, because the first
  // open had succeeded and later failures only lead to retries.
  clock->advance(1s);
  EXPECT_TRUE((*stream)->is_running());
  ASSERT_TRUE(backend.ensure_virtual_mic());
  // More than one pause, so the worker tries again at least once after the sink is back.
  clock->advance(600ms);
  EXPECT_EQ(opens(Flow::Render, std::string(kFeedSinkId)), 2U);
  EXPECT_EQ(backend.output_choice()->current.get(), std::nullopt);  // the feed never touches the choice
  stop(**stream);
}

TEST_F(FakeWorldBackend, QueriesDescribeDevicesAndTheCable) {
  world->add_endpoint(Flow::Render, {"cable", "CABLE Input (VB-Audio)", std::nullopt});
  world->add_endpoint(Flow::Render, {"headset", "USB Headset", true});
  ASSERT_TRUE(backend.ensure_virtual_mic());
  world->set_foreign_streams(Flow::Capture, std::string(kMicSourceId), 1);
  const auto devices = backend.output_devices();
  ASSERT_TRUE(devices);
  // Four render endpoints exist by now, but the cable and the feed sink are left out of the list
  // offered to the user.
  ASSERT_EQ(devices->size(), 2U);
  EXPECT_EQ((*devices)[0], (audio::OutputDevice{"speakers", "Speakers", false, true}));
  EXPECT_EQ((*devices)[1], (audio::OutputDevice{"headset", "USB Headset", true, false}));

  // No stream is open in this test, so the output in the report comes from the preference and not
  // from a running worker. The reader is empty because the foreign stream was given no program
  // name.
  backend.set_output_device("headset");
  EXPECT_EQ(backend.device_report(), (audio::DeviceReport{.microphone = "Built-in Microphone",
                                                          .output = "USB Headset",
                                                          .cable_ready = true,
                                                          .virtual_mic_in_use = true,
                                                          .virtual_mic_reader = std::nullopt,
                                                          .feed_in_use = false,
                                                          .output_is_headphones = true}));
  EXPECT_EQ(backend.permission_status(PermissionKind::microphone), audio::PermissionState::Granted);

  // The two queries fail differently: the device list passes the error on, while the report has no
  // error to return and falls back to a fixed value.
  world->set_unreachable(AudioError::device_unavailable("no sound server"));
  EXPECT_EQ(backend.output_devices().error(), AudioError::device_unavailable("no sound server"));
  EXPECT_EQ(backend.device_report(), audio::DeviceReport::without_sound_server());
}

// A meeting app that paused its recording of the virtual microphone (or its
// playback into the feed) does not use it.
TEST_F(FakeWorldBackend, PausedStreamsDoNotPutTheCableInUse) {
  ASSERT_TRUE(backend.ensure_virtual_mic());
  struct Case {
    std::size_t running;
    std::size_t paused;
    bool in_use;
  };
  // The second row shows that one running stream is enough, even with a paused one beside it.
  for (const Case c : {Case{0, 1, false}, Case{1, 1, true}, Case{1, 0, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.running << " running, " << c.paused << " paused");
    world->set_foreign_streams(Flow::Capture, std::string(kMicSourceId), c.running, c.paused);
    world->set_foreign_streams(Flow::Render, std::string(kFeedSinkId), c.running, c.paused);
    const audio::DeviceReport report = backend.device_report();
    EXPECT_EQ(report.virtual_mic_in_use, c.in_use);
    EXPECT_EQ(report.feed_in_use, c.in_use);
  }
}

// The report names the program that records from the virtual microphone,
// when the sound server names it.
TEST_F(FakeWorldBackend, TheVirtualMicsReaderIsNamedWhenKnown) {
  ASSERT_TRUE(backend.ensure_virtual_mic());
  struct Case {
    std::size_t running;
    std::string program;
    std::optional<std::string> reader;
  };
  // A name needs both a running stream and a known program: two nameless streams put the
  // microphone in use without a reader, and a known program that is not running gives neither.
  for (const Case& c : {Case{1, "zoom", "zoom"}, Case{2, "", std::nullopt}, Case{0, "zoom", std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << c.running << " running, of " << c.program);
    world->set_foreign_streams(Flow::Capture, std::string(kMicSourceId), c.running, 0, c.program);
    const audio::DeviceReport report = backend.device_report();
    EXPECT_EQ(report.virtual_mic_in_use, c.running > 0);
    EXPECT_EQ(report.virtual_mic_reader, c.reader);
  }
}

TEST(PushPacket, SilentPacketBecomesZeroPiecesWithOneTimestamp) {
  auto capture = Capture::make();
  std::vector<float> noise(1000, 0.75F);
  audio::fan_out_push(capture.fan_out, noise, 1);
  (void)capture.drain();
  // The 1000 frames are more than two blocks, so they arrive as 480, 480 and 40. The time stamp
  // read below is that of the last piece, and it must still be 42.
  push_packet(capture.fan_out, {.data = nullptr, .frames = 1000, .timestamp_ns = 42});
  EXPECT_EQ(capture.drain(), std::vector<float>(1000, 0.0F));
  EXPECT_EQ(capture.fan_out.counters->last_timestamp_ns.load(), 42U);
  // A packet with data takes the other path and arrives unchanged, in one push.
  push_packet(capture.fan_out, {.data = noise.data(), .frames = 1000, .timestamp_ns = 43});
  EXPECT_EQ(capture.drain(), noise);
}

}  // namespace
}  // namespace velm::platform
