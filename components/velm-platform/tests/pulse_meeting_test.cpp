// The meeting side against a private PulseAudio daemon: a stand-in meeting
// app (a shell whose child processes play a tone) beside another program
// playing another tone; the capture hears only the app's tree, at its level
// while the app is turned down; the app gets its volume back at stop, and at
// the next start after the program was killed.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "pulse_daemon.h"
#include "velm/velm-platform/device_backend.h"
#include "velm/velm-platform/process_table.h"
#include "velm/velm-platform/pulse_world.h"
#include "velm/velm-platform/virtual_mic_setup.h"
#include "velm/velm-platform/endpoints.h"
#include "velm/velm-platform/volume_ledger.h"

namespace velm::platform {
namespace {

using testing::Child;
using testing::PulseDaemon;
using testing::wait_until;

constexpr double kAppTone = 1000.0;
constexpr double kOtherTone = 440.0;
constexpr float kAmplitude = 0.25F;

// Level of one frequency in dB relative to full scale, from its share of the
// window's energy.
double level_at(std::span<const float> window, double frequency) {
  const auto reading = testing::read_tone(window, frequency);
  return reading.level_dbfs + 10.0 * std::log10(std::max(reading.share, 1e-12));
}

struct Heard {
  std::optional<audio::RingConsumer> consumer;
  std::vector<float> samples;

  audio::FanOut fan_out() {
    auto [producer, consumer_half] = audio::make_sample_ring(48'000 * 10);
    consumer.emplace(std::move(consumer_half));
    audio::FanOut out;
    out.outputs.push_back(std::move(producer));
    return out;
  }
  // The last 100 ms hold the app's tone at its own level, and the other
  // program's tone at least 40 dB below it.
  bool only_the_app() {
    std::vector<float> chunk(consumer->available());
    chunk.resize(consumer->pop(chunk));
    samples.insert(samples.end(), chunk.begin(), chunk.end());
    if (samples.size() < 4800) return false;
    const auto window = std::span(samples).last(4800);
    return testing::is_tone(window, kAppTone, testing::sine_dbfs(kAmplitude), 1.0) &&
           level_at(window, kAppTone) - level_at(window, kOtherTone) > 40.0;
  }
  // What the last 100 ms held, for a failure's message.
  std::string levels() const {
    if (samples.size() < 4800) return "less than 100 ms heard";
    const auto window = std::span(samples).last(4800);
    return "app tone " + std::to_string(level_at(window, kAppTone)) + " dBFS, other tone " +
           std::to_string(level_at(window, kOtherTone)) + " dBFS, expected " +
           std::to_string(testing::sine_dbfs(kAmplitude));
  }
};

// Both servers that speak the pulse protocol, each started privately.
class PulseMeeting : public ::testing::TestWithParam<testing::ServerKind> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velm-meeting-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data_dir = pattern;
    const auto tone_file = daemon.dir() / "app-tone.raw";
    const auto samples = testing::tone(kAppTone, kAmplitude, 60.0);
    std::ofstream(tone_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    // The app plays from child processes, one after another.
    app.emplace(std::vector<std::string>{"sh", "-c",
                                         "while :; do pacat --client-name=MeetingApp --raw --format=float32le "
                                         "--rate=48000 --channels=1 --device=speakers --latency-msec=20 < " +
                                             tone_file.string() + "; done"},
                daemon.env());
    other = daemon.play("speakers", testing::tone(kOtherTone, kAmplitude, 60.0));
    auto world = pulse_world_new({.server = daemon.server()});
    ASSERT_TRUE(world);
    inspector = *world;
    ASSERT_TRUE(wait_until([&] { return app_stream().has_value() && inspector->app_streams(Flow::Render).size() == 2; }));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
  }

  // The stream the app's tree plays now.
  std::optional<AppStream> app_stream() const {
    const ProcessTable table = process_snapshot();
    for (const AppStream& stream : inspector->app_streams(Flow::Render)) {
      if (stream.pid != app_pid() && in_process_tree(stream.pid, app_pid(), table)) return stream;
    }
    return std::nullopt;
  }
  std::uint32_t app_pid() const { return static_cast<std::uint32_t>(app->pid()); }
  bool app_volume_is(float volume) const {
    const auto stream = app_stream();
    return stream && std::abs(stream->volume - volume) < 1e-3F;
  }
  std::filesystem::path ledger_file() const { return data_dir / "meeting-app-volumes.json"; }
  // A meeting capture of the app's tree into `heard`, on a backend of its
  // own; null, with the failure recorded, when it did not open.
  std::unique_ptr<audio::AudioStream> capture_app(Heard& heard) {
    auto backend = pulse_audio_backend_new({.server = daemon.server()}, data_dir);
    if (!backend) {
      ADD_FAILURE() << "no backend";
      return nullptr;
    }
    capture_backend = *backend;
    auto stream = capture_backend->open_meeting_capture({audio::MeetingTarget::Pid{app_pid()}}, heard.fan_out());
    if (!stream) {
      ADD_FAILURE() << audio::audio_error_display(stream.error());
      return nullptr;
    }
    return std::move(*stream);
  }

  PulseDaemon daemon{{}, GetParam()};
  std::filesystem::path data_dir;
  std::optional<Child> app;
  std::unique_ptr<Child> other;
  std::shared_ptr<DeviceWorld> inspector;
  std::shared_ptr<audio::AudioBackend> capture_backend;  // of the capture_app stream
};


TEST_P(PulseMeeting, HearsOnlyTheAppTreeDuckedAndRestored) {
  Heard heard;
  auto stream = capture_app(heard);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(app_volume_is(kDuckedVolume));
  EXPECT_TRUE(std::filesystem::exists(ledger_file()));
  EXPECT_TRUE(wait_until([&] { return heard.only_the_app(); })) << heard.levels();

  // The app's stream ends and another child starts to play: it is turned
  // down and heard in its turn.
  const auto first = app_stream();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    const auto next = app_stream();
    return next && next->id != first->id;
  }));
  EXPECT_TRUE(wait_until([&] { return app_volume_is(kDuckedVolume); }));
  heard.samples.clear();
  EXPECT_TRUE(wait_until([&] { return heard.only_the_app(); })) << heard.levels();

  ASSERT_TRUE(stream->stop());
  EXPECT_TRUE(app_volume_is(1.0F));
  EXPECT_FALSE(std::filesystem::exists(ledger_file()));
  for (const AppStream& any : inspector->app_streams(Flow::Render)) EXPECT_FLOAT_EQ(any.volume, 1.0F);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, bool set) : name_(name) {
    if (set) ::setenv(name_, "", 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

TEST_P(PulseMeeting, TakesTheAppBackAfterTheSoundServerRestarted) {
  // Without ducking, the capture is the one user of the server and has to
  // reconnect on its own. That case goes first: PipeWire gives a stream the
  // volume its program's last one had, and may not have noted the put-back
  // before it died.
  for (const bool ducking : {false, true}) {
    SCOPED_TRACE(ducking ? "ducking" : "keeping the app's volume");
    const ScopedEnv keep_volume("VELM_WINDOWS_KEEP_APP_VOLUME", !ducking);
    const float turned_down = ducking ? kDuckedVolume : 1.0F;
    Heard heard;
    auto stream = capture_app(heard);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(wait_until([&] { return heard.only_the_app(); })) << heard.levels();

    // The new server numbers its streams from the start again: the app's
    // new stream may carry the number of one the capture knew before.
    daemon.kill();
    daemon.start();
    ASSERT_TRUE(wait_until([&] { return app_stream().has_value(); }));
    EXPECT_TRUE(wait_until([&] { return app_volume_is(turned_down); })) << app_stream()->volume;
    heard.samples.clear();
    EXPECT_TRUE(wait_until([&] { return heard.only_the_app(); })) << heard.levels();
    EXPECT_TRUE(stream->is_running());

    ASSERT_TRUE(stream->stop());
    EXPECT_TRUE(app_volume_is(1.0F)) << app_stream()->volume;
    EXPECT_FALSE(std::filesystem::exists(ledger_file()));
  }
}

TEST_P(PulseMeeting, FollowsTheAppStreamToAnotherDevice) {
  Heard heard;
  auto stream = capture_app(heard);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(wait_until([&] { return heard.only_the_app(); })) << heard.levels();
  // The user moves the app to the other output: PulseAudio ends a capture
  // of a stream that moved, PipeWire keeps it but feeds it no more.
  ASSERT_TRUE(daemon.pactl({"move-sink-input", std::to_string(app_stream()->id), "line"}));
  heard.samples.clear();
  EXPECT_TRUE(wait_until([&] { return heard.only_the_app(); })) << heard.levels();
  EXPECT_TRUE(app_volume_is(kDuckedVolume));
  ASSERT_TRUE(stream->stop());
  EXPECT_TRUE(app_volume_is(1.0F));
}

TEST_P(PulseMeeting, KilledProgramsDuckingIsUndoneAtTheNextStart) {
  // The program runs in a child process that is killed between ducking and
  // stop.
  Child program({VELM_MEETING_PROGRAM, daemon.server(), data_dir.string(), std::to_string(app_pid())}, {});
  ASSERT_TRUE(wait_until([&] { return app_volume_is(kDuckedVolume); }));
  program.kill(SIGKILL);
  EXPECT_TRUE(app_volume_is(kDuckedVolume));
  ASSERT_TRUE(std::filesystem::exists(ledger_file()));

  auto next = pulse_audio_backend_new({.server = daemon.server()}, data_dir);
  ASSERT_TRUE(next);
  EXPECT_TRUE(app_volume_is(1.0F));
  EXPECT_FALSE(std::filesystem::exists(ledger_file()));
}

TEST_P(PulseMeeting, AScanSeesACallThatStartsOrEndsAfterTheLastScan) {
  // Scans reuse the streams they listed until the server announces a change:
  // a call that starts or ends between two scans is still seen.
  DeviceBackend backend({.world = inspector});
  const auto zoom_in_call = [&] {
    const auto apps = backend.meeting_apps();
    return apps && std::ranges::any_of(*apps, [](const audio::MeetingApp& app) {
             return app.bundle_id == "us.zoom.xos" && app.in_call;
           });
  };
  EXPECT_FALSE(zoom_in_call());
  EXPECT_FALSE(zoom_in_call());
  Child call({"parec", "--client-name=Zoom", "--raw", "--device=speakers.monitor"}, daemon.env());
  EXPECT_TRUE(wait_until(zoom_in_call));
  call.kill(SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !zoom_in_call(); }));
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseMeeting,
                         ::testing::Values(testing::ServerKind::pulseaudio, testing::ServerKind::pipewire),
                         [](const auto& info) {
                           return info.param == testing::ServerKind::pulseaudio ? "PulseAudio" : "PipeWire";
                         });

TEST(PulseVirtualMicSetup, CreatesTheMicrophoneOrSaysWhyNot) {
  PulseDaemon daemon;
  EXPECT_EQ(run_virtual_mic_setup({.server = daemon.server()}), 0);
  EXPECT_TRUE(daemon.lists("sources", kMicSourceId));
  EXPECT_EQ(run_virtual_mic_setup({.server = "unix:/nonexistent/velmora/native"}),
            static_cast<int>(VirtualMicSetupCode::no_sound_server));
}

}  // namespace
}  // namespace velm::platform
