/*
 * Checks the fake audio backend, the JSON and text forms of its records, the bounded recording
 * buffer and the choice between fake and platform backend. Stream tests run on a virtual clock: a
 * stream is opened, the clock is advanced, and the frames due by then are counted in rings,
 * counters or recordings. Stopping needs the clock as well, since workers end at their next
 * period. The selection tests share the process environment, so each sets or clears the variable
 * before it selects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "velm/velm-audio/fake_backend.h"
#include "virtual_time.h"

namespace velm::audio {
namespace {

using std::chrono::milliseconds;

// The full answers are compared, so a changed name or flag in the fake shows up here. No stream is
// opened and the clock never moves.
TEST(FakeBackend, ReportsAFixedHealthyDevicePicture) {
  const FakeBackend backend(std::make_shared<runtime::VirtualClock>());
  const auto apps = backend.meeting_apps();
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 1u);
  std::string json;
  write_meeting_app(json, apps->front());
  EXPECT_EQ(json,
            R"({"bundleId":"us.zoom.xos","name":"Zoom","pid":null,"inCall":true,)"
            R"("callStartedAtUnixMs":null,"isBrowser":false,"producingAudio":false})");
  EXPECT_FALSE(backend.microphone_blocked());
  EXPECT_EQ(backend.permission_status(PermissionKind::microphone), PermissionState::Granted);
  EXPECT_EQ(backend.permission_status(PermissionKind::system_audio), PermissionState::Granted);
  EXPECT_EQ(backend.device_report(), (DeviceReport{.microphone = "Fake Microphone",
                                                   .output = "Fake Headphones",
                                                   .cable_ready = true,
                                                   .virtual_mic_in_use = true,
                                                   .virtual_mic_reader = std::nullopt,
                                                   .feed_in_use = false,
                                                   .output_is_headphones = true}));
  EXPECT_EQ(backend.accessibility_prefs(), AccessibilityPrefs{});

  const auto devices = backend.output_devices();
  ASSERT_TRUE(devices.has_value());
  // The writers append to the string, so it is cleared first. The two device objects then follow
  // each other with no separator, which is why the expected text is not a JSON array.
  json.clear();
  for (const OutputDevice& device : *devices) write_output_device(json, device);
  EXPECT_EQ(json,
            R"({"uid":"fake.headphones","name":"Fake Headphones","isHeadphones":true,"isSystemDefault":true})"
            R"({"uid":"fake.tv","name":"Fake TV","isHeadphones":false,"isSystemDefault":false})");

  backend.set_output_device("fake.tv");
  EXPECT_NE(backend.describe().find(R"(preferred_output: "fake.tv")"), std::string::npos);
  backend.set_output_device(std::nullopt);
  EXPECT_NE(backend.describe().find("preferred_output: none"), std::string::npos);
  // Choosing a preferred output shows in describe() only: the device list, with its system default
  // mark, stays as it was.
  EXPECT_EQ(backend.output_devices(), devices);
}

TEST(BackendRecords, DiagnosticAndJsonForms) {
  EXPECT_EQ(describe_meeting_target({MeetingTarget::BundleId{"us.zoom.xos"}}), "BundleId(us.zoom.xos)");
  EXPECT_EQ(describe_meeting_target({MeetingTarget::Pid{4242}}), "Pid(4242)");
  std::string json;
  // This record fills the optional fields that the fake leaves empty, and its name holds quotes to
  // show that they are escaped.
  write_meeting_app(json, MeetingApp{"com.microsoft.teams", "Microsoft \"Teams\"", 77, true, 1'700'000'000'123, false, true});
  EXPECT_EQ(json, R"({"bundleId":"com.microsoft.teams","name":"Microsoft \"Teams\"","pid":77,"inCall":true,)"
                  R"("callStartedAtUnixMs":1700000000123,"isBrowser":false,"producingAudio":true})");
  json.clear();
  write_output_device(json, OutputDevice{"id", "Speakers", std::nullopt, false});
  write_accessibility_prefs(json, AccessibilityPrefs{true, false, true});
  EXPECT_EQ(json, R"({"uid":"id","name":"Speakers","isHeadphones":null,"isSystemDefault":false})"
                  R"({"reduceTransparency":true,"increaseContrast":false,"reduceMotion":true})");
  EXPECT_EQ(permission_state_text(PermissionState::Granted), "granted");
  EXPECT_EQ(permission_state_text(PermissionState::NotDetermined), "notDetermined");
}

// Follows one capture from its first frame at time 0 through 1.5 s, then compares each sample with
// the clip. The ring holds 96000 samples and the run makes 151 x 480 = 72480, so nothing needs to
// be dropped although the consumer reads only at the end.
TEST(FakeBackend, MeetingCaptureLoopsTheClipEveryTenMilliseconds) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  const FakeBackend backend(clock);
  auto [producer, consumer] = make_sample_ring(96'000);
  FanOut sink;
  sink.outputs.push_back(std::move(producer));
  const auto counters = sink.counters;
  auto stream = backend.open_meeting_capture(MeetingTarget{MeetingTarget::Pid{1}}, std::move(sink));
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE((*stream)->is_running());

  // A step of zero lets the worker deliver the frame that is due at time 0, before the loop reads
  // its timestamp.
  clock->advance(milliseconds(0));
  // Each pass checks the newest frame and then moves on by one period, so the loop leaves the
  // clock at 30 ms and the next step of 1470 ms ends at 1500 ms.
  for (const std::uint64_t expected_ns : {0u, 10'000'000u, 20'000'000u}) {
    EXPECT_EQ(counters->last_timestamp_ns.load(), expected_ns);
    clock->advance(milliseconds(10));
  }
  // 1.5 s: 151 frames after the first advance; the clip wraps without a seam.
  clock->advance(milliseconds(1'470));
  EXPECT_EQ(counters->samples.load(), 151u * 480);
  std::vector<float> captured(96'000);
  ASSERT_EQ(consumer.pop(captured), 151u * 480);
  const std::vector<float> clip = fake_test_clip();
  // The modulo restarts the clip at its first sample, so a lost or repeated sample at the wrap
  // would shift the comparison and fail.
  for (std::size_t i = 0; i < 151u * 480; ++i) ASSERT_EQ(captured[i], clip[i % clip.size()]) << i;
  EXPECT_EQ(counters->silent_frames.load(), 0u);
  EXPECT_EQ(counters->dropped.load(), 0u);

  virtual_time::stop_on_virtual_time(*clock, {stream->get()});
  EXPECT_FALSE((*stream)->is_running());
  EXPECT_TRUE((*stream)->stop().has_value());  // again: no workers left, returns at once
}

// Covers both directions of one stream: microphone frames go into a ring and the mixer's frames
// into the playback recording, each at one frame per 10 ms.
TEST(FakeBackend, VoiceIoPlaysAFramePerPeriodAndStopsWithinOne) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  const FakeBackend backend(clock);
  auto [mic_producer, mic_consumer] = make_sample_ring(24'000);
  FanOut microphone;
  microphone.outputs.push_back(std::move(mic_producer));
  auto [voice_producer, voice_consumer] = make_sample_ring(24'000);
  Mixer listening;
  listening.sources.emplace_back(std::move(voice_consumer), std::make_shared<SharedGain>(1.0f));
  const auto mixer_counters = listening.counters;
  auto stream = backend.open_voice_io(std::move(microphone), std::move(listening));
  ASSERT_TRUE(stream.has_value());

  clock->advance(milliseconds(90));  // frames at 0, 10, ..., 90 ms
  EXPECT_EQ(backend.playback().total(), 4'800u);
  EXPECT_EQ(backend.playback().snapshot(), std::vector<float>(4'800, 0.0f));  // empty source: silence
  EXPECT_EQ(mixer_counters->missing.load(), 4'800u);
  // Nothing pops the microphone ring during the test, so its fill level counts the captured
  // samples: 10 frames x 480.
  EXPECT_EQ(mic_consumer.available(), 4'800u);

  // The push comes before the clock moves, so the frame due at 100 ms finds a full 480 samples.
  // The source's gain is 1 from the start, so 0.5 arrives unchanged.
  voice_producer.push(std::vector<float>(480, 0.5f));
  clock->advance(milliseconds(10));
  EXPECT_EQ(backend.playback().total(), 5'280u);
  EXPECT_EQ(backend.playback().snapshot().back(), 0.5f);

  // Stop from another thread: the flag clears at once and one period later
  // both workers have ended.
  std::thread stopper([&] { (void)(*stream)->stop(); });
  while ((*stream)->is_running()) std::this_thread::yield();
  // The clock may move only once the flag is down, so that the workers wake to a cleared flag.
  // Joining before this step could wait forever, as the workers sleep on a clock that only this
  // thread advances.
  clock->advance(milliseconds(10));
  stopper.join();
  const std::uint64_t played = backend.playback().total();
  // A worker still alive would add ten frames in these 100 ms.
  clock->advance(milliseconds(100));
  EXPECT_EQ(backend.playback().total(), played);
  EXPECT_NE((*stream)->describe().find("threads: 0"), std::string::npos);
}

// Capacity is 5. The appends cover a partly filled buffer, an overflow, a block longer than the
// buffer and a single sample added to a full one.
TEST(RecordedAudio, KeepsTheNewestSamplesAndCountsAll) {
  RecordedAudio recorded(5);
  recorded.append(std::vector<float>{1, 2, 3});
  EXPECT_EQ(recorded.snapshot(), (std::vector<float>{1, 2, 3}));
  // 3 + 4 samples are two too many, so the two oldest, 1 and 2, go.
  recorded.append(std::vector<float>{4, 5, 6, 7});
  EXPECT_EQ(recorded.snapshot(), (std::vector<float>{3, 4, 5, 6, 7}));
  // This block of seven is larger than the whole buffer: just its last five samples remain and
  // nothing older survives.
  recorded.append(std::vector<float>{8, 9, 10, 11, 12, 13, 14});
  EXPECT_EQ(recorded.snapshot(), (std::vector<float>{10, 11, 12, 13, 14}));
  recorded.append(std::vector<float>{15});
  EXPECT_EQ(recorded.snapshot(), (std::vector<float>{11, 12, 13, 14, 15}));
  // The total includes the samples that were pushed out: 3 + 4 + 7 + 1 = 15.
  EXPECT_EQ(recorded.total(), 15u);
}

// A platform backend that records whether it was asked for.
class Platform final : public AudioBackend {
 public:
  std::string describe() const override { return "Platform"; }
  // The empty braces build an expected that holds an empty list, so this is success without apps
  // and not an error.
  std::expected<std::vector<MeetingApp>, AudioError> meeting_apps() const override { return {}; }
  bool microphone_blocked() const override { return false; }
  std::expected<PermissionState, AudioError> permission_status(PermissionKind) const override {
    return PermissionState::Denied;
  }
  DeviceReport device_report() const override { return {}; }
  AccessibilityPrefs accessibility_prefs() const override { return {}; }
  std::expected<std::vector<OutputDevice>, AudioError> output_devices() const override { return {}; }
  void set_output_device(std::optional<std::string>) const override {}
  std::expected<std::unique_ptr<AudioStream>, AudioError> open_meeting_capture(MeetingTarget, FanOut) const override {
    return std::unexpected(AudioError::driver_not_installed());
  }
  std::expected<std::unique_ptr<AudioStream>, AudioError> open_voice_io(FanOut, Mixer) const override {
    return std::unexpected(AudioError::driver_not_installed());
  }
  std::expected<std::unique_ptr<AudioStream>, AudioError> open_virtual_cable_feed(Mixer) const override {
    return std::unexpected(AudioError::driver_not_installed());
  }
};

// The variable must be exactly "1" to select the fake; near misses such as "1 " and "true" go to
// the platform.
TEST(SelectAudioBackend, OnlyExactlyOneSelectsTheFake) {
  struct Case {
    const char* value;  // nullptr: unset
    bool platform_builds;
    bool expect_fake;
  };
  // The last two cases have a platform that cannot be built: with the variable unset this does not
  // fall back to the fake, and with "1" it does not matter.
  const Case cases[] = {
      {nullptr, true, false}, {"1", true, true}, {"1 ", true, false}, {"true", true, false},
      {"", true, false},      {"0", true, false}, {nullptr, false, false}, {"1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VELM_FAKE_AUDIO", c.value, 1);
    } else {
      ::unsetenv("VELM_FAKE_AUDIO");
    }
    bool asked = false;
    // The factory notes that it was called, so the test can tell a platform that was never asked
    // for from one that was built and thrown away.
    const auto backend = select_audio_backend([&]() -> std::expected<std::shared_ptr<AudioBackend>, AudioError> {
      asked = true;
      if (!c.platform_builds) return std::unexpected(AudioError::unsupported_os("build 18363"));
      return std::make_shared<Platform>();
    });
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(dynamic_cast<const FakeBackend*>(backend.get()) != nullptr, c.expect_fake);
    // The comparison goes through std::string because == on two char pointers would compare
    // addresses.
    EXPECT_EQ(asked, !(c.value && std::string(c.value) == "1"));
  }
  ::unsetenv("VELM_FAKE_AUDIO");
}

// A platform backend that cannot be built gives a backend without devices
// that says why at every query: a user never meets the fake devices.
TEST(SelectAudioBackend, UnbuildablePlatformGivesNoDevicesAndTheReason) {
  ::unsetenv("VELM_FAKE_AUDIO");
  const AudioError why = AudioError::platform("starting the sound server loop", 0);
  const auto backend = select_audio_backend(
      [&]() -> std::expected<std::shared_ptr<AudioBackend>, AudioError> { return std::unexpected(why); });
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(dynamic_cast<const FakeBackend*>(backend.get()), nullptr);
  // device_report() returns a plain record with no room for an error, so the failure appears as a
  // special report; the calls below return the reason itself.
  EXPECT_EQ(backend->device_report(), DeviceReport::without_sound_server());
  EXPECT_EQ(backend->output_devices().error(), why);
  EXPECT_EQ(backend->meeting_apps().error(), why);
  EXPECT_EQ(backend->open_virtual_cable_feed(Mixer{}).error(), why);
  EXPECT_EQ(backend->open_voice_io(FanOut{}, Mixer{}).error(), why);
  EXPECT_EQ(backend->open_meeting_capture(MeetingTarget{MeetingTarget::Pid{1}}, FanOut{}).error(), why);
}

}  // namespace
}  // namespace velm::audio
