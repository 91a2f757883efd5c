// The real layer against a private PulseAudio daemon: tone in, tone out,
// the virtual microphone end to end, a device's module unloaded mid-stream,
// and the daemon killed mid-session.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <future>
#include <sstream>

#include "pulse_daemon.h"
#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-platform/device_backend.h"
#include "velm/velm-platform/pulse_world.h"

namespace velm::platform {
namespace {

using testing::PulseDaemon;
using testing::Recorder;
using testing::wait_until;

constexpr std::size_t kRing = 48'000 * 61;

// A meeting app of its own process (our own streams never count) that
// records from the virtual microphone with its stream paused (corked); it
// runs until it is killed. The test binary runs itself again as this app.
[[noreturn]] void run_paused_recorder(const char* server) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Meeting");
  if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ::_exit(1);
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) ::_exit(1);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 1};
  pa_stream* stream = pa_stream_new(context, "paused call", &spec, nullptr);
  const std::string source(kMicSourceId);
  if (pa_stream_connect_record(stream, source.c_str(), nullptr, PA_STREAM_START_CORKED) < 0) ::_exit(1);
  pa_mainloop_run(loop, nullptr);
  ::_exit(0);
}
[[maybe_unused]] const bool kRunsAsPausedRecorder = [] {
  if (const char* server = std::getenv("VELM_PAUSED_RECORDER")) run_paused_recorder(server);
  return false;
}();

struct Capture {
  audio::FanOut fan_out;
  std::optional<audio::RingConsumer> consumer;
  std::vector<float> heard;

  Capture() {
    auto [producer, consumer_half] = audio::make_sample_ring(kRing);
    fan_out.outputs.push_back(std::move(producer));
    consumer.emplace(std::move(consumer_half));
  }
  // True once the last 100 ms read from the ring hold the tone.
  bool heard_tone(double frequency, double level_dbfs) {
    std::vector<float> chunk(consumer->available());
    chunk.resize(consumer->pop(chunk));
    heard.insert(heard.end(), chunk.begin(), chunk.end());
    return heard.size() >= 4800 && testing::is_tone(std::span(heard).last(4800), frequency, level_dbfs);
  }
};

// A mixer playing a tone for the whole test.
audio::Mixer tone_mixer(double frequency, float amplitude) {
  auto [producer, consumer] = audio::make_sample_ring(kRing);
  producer.push(testing::tone(frequency, amplitude, 60.0));
  audio::Mixer mixer;
  mixer.sources.emplace_back(std::move(consumer), std::make_shared<audio::SharedGain>(1.0F));
  return mixer;
}

// Both servers that speak the pulse protocol, each started privately.
class PulseBackend : public ::testing::TestWithParam<testing::ServerKind> {
 protected:
  void SetUp() override {
    auto built = pulse_audio_backend_new({.server = daemon.server()});
    ASSERT_TRUE(built) << audio::audio_error_display(built.error());
    backend = std::move(*built);
  }

  // Stops on another thread so that a stop that hangs fails the test.
  static bool stops_cleanly(audio::AudioStream& stream) {
    auto stopped = std::async(std::launch::async, [&] { return stream.stop().has_value(); });
    return stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready && stopped.get();
  }

  PulseDaemon daemon{{"load-module module-switch-on-connect"}, GetParam()};
  std::shared_ptr<audio::AudioBackend> backend;
};

TEST_P(PulseBackend, ToneInAndToneOut) {
  auto line = daemon.play("line", testing::tone(1000.0, 0.25F, 30.0));
  Capture microphone;
  auto stream = backend->open_voice_io(std::move(microphone.fan_out), tone_mixer(440.0, 0.5F));
  ASSERT_TRUE(stream) << audio::audio_error_display(stream.error());
  EXPECT_TRUE(wait_until([&] { return microphone.heard_tone(1000.0, testing::sine_dbfs(0.25F)); }));
  Recorder speakers(daemon, "speakers.monitor");
  EXPECT_TRUE(wait_until([&] { return speakers.heard(440.0, testing::sine_dbfs(0.5F)); }));
  EXPECT_TRUE((*stream)->is_running());
  EXPECT_TRUE(stops_cleanly(**stream));
}

TEST_P(PulseBackend, VirtualMicCarriesTheFeedAndKeepsTheUserDefaults) {
  // switch-on-connect made the new source the default; the backend put it back.
  EXPECT_EQ(daemon.default_of("Default Source: "), "line.monitor");
  EXPECT_EQ(daemon.default_of("Default Sink: "), "speakers");
  EXPECT_TRUE(backend->device_report().cable_ready);
  const auto outputs = backend->output_devices();
  ASSERT_TRUE(outputs);
  for (const auto& output : *outputs) EXPECT_NE(output.name, "Velmora Feed");

  auto feed = backend->open_virtual_cable_feed(tone_mixer(660.0, 0.5F));
  ASSERT_TRUE(feed) << audio::audio_error_display(feed.error());
  Recorder app(daemon, std::string(kMicSourceId), "zoom");
  EXPECT_TRUE(wait_until([&] { return app.heard(660.0, testing::sine_dbfs(0.5F)); }));
  EXPECT_TRUE(wait_until([&] { return backend->device_report().virtual_mic_in_use; }));
  EXPECT_EQ(backend->device_report().virtual_mic_reader, "zoom");
  EXPECT_FALSE(backend->device_report().feed_in_use);  // our own streams never count
  EXPECT_TRUE(stops_cleanly(**feed));
}

TEST_P(PulseBackend, PausedRecorderDoesNotUseTheVirtualMic) {
  testing::Child meeting({"/proc/self/exe"}, {"VELM_PAUSED_RECORDER=" + daemon.server()});
  ASSERT_TRUE(wait_until([&] {
    const auto outputs = daemon.pactl({"list", "source-outputs"});
    return outputs && outputs->find("Corked: yes") != std::string::npos;
  }));
  EXPECT_FALSE(backend->device_report().virtual_mic_in_use);
  Recorder running(daemon, std::string(kMicSourceId));
  EXPECT_TRUE(wait_until([&] { return backend->device_report().virtual_mic_in_use; }));
}

// How many streams play into the sink (none when it is not listed).
std::size_t playing_into(const PulseDaemon& daemon, const std::string& sink) {
  // "index<TAB>name<TAB>..." and "index<TAB>sink index<TAB>...": the first two fields.
  const auto fields = [](const std::string& line) {
    const auto tab = line.find('\t');
    return std::pair(line.substr(0, tab), line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
  };
  std::string index;
  std::istringstream sinks(daemon.pactl({"list", "short", "sinks"}).value_or(""));
  for (std::string line; std::getline(sinks, line);) {
    if (fields(line).second == sink) index = fields(line).first;
  }
  std::size_t count = 0;
  std::istringstream inputs(daemon.pactl({"list", "short", "sink-inputs"}).value_or(""));
  for (std::string line; std::getline(inputs, line);) count += !index.empty() && fields(line).second == index;
  return count;
}

// Nothing plays into the feed until a session feeds it: an idle feed would
// keep the sound server busy for nothing. The virtual microphone still
// records (silence) meanwhile.
TEST_P(PulseBackend, FeedStreamRunsOnlyWhileASessionFeedsIt) {
  const auto streams_on_feed = [&] { return playing_into(daemon, std::string(kFeedSinkId)); };
  (void)backend->device_report();  // a round trip: the server has seen whatever the backend asked for
  EXPECT_EQ(streams_on_feed(), 0U);
  Recorder app(daemon, std::string(kMicSourceId));
  std::vector<float> idle;
  EXPECT_TRUE(wait_until([&] {
    app.read(idle);
    return idle.size() >= 4800;
  }));

  auto feed = backend->open_virtual_cable_feed(tone_mixer(660.0, 0.5F));
  ASSERT_TRUE(feed) << audio::audio_error_display(feed.error());
  EXPECT_TRUE(wait_until([&] { return streams_on_feed() == 1; }));
  EXPECT_TRUE(wait_until([&] { return app.heard(660.0, testing::sine_dbfs(0.5F)); }));
  EXPECT_TRUE(stops_cleanly(**feed));
  EXPECT_TRUE(wait_until([&] { return streams_on_feed() == 0; }));
}

TEST_P(PulseBackend, FeedReopensWhenTheCableModuleComesBack) {
  auto feed = backend->open_virtual_cable_feed(tone_mixer(660.0, 0.5F));
  ASSERT_TRUE(feed);
  {
    Recorder app(daemon, std::string(kMicSourceId));
    ASSERT_TRUE(wait_until([&] { return app.heard(660.0, testing::sine_dbfs(0.5F)); }));
  }
  const auto modules = daemon.pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  for (const char* name : {"module-remap-source", "module-null-sink\tsink_name=velmora_feed"}) {
    const auto at = modules->find(name);
    ASSERT_NE(at, std::string::npos);
    const auto line_start = modules->rfind('\n', at) + 1;
    ASSERT_TRUE(daemon.pactl({"unload-module", modules->substr(line_start, modules->find('\t', line_start) - line_start)}));
  }
  EXPECT_TRUE(wait_until([&] { return !backend->device_report().cable_ready; }));
  EXPECT_TRUE((*feed)->is_running());  // the worker retries; nothing reported after the first report

  ASSERT_TRUE(std::dynamic_pointer_cast<DeviceBackend>(backend)->ensure_virtual_mic());
  Recorder app(daemon, std::string(kMicSourceId));
  EXPECT_TRUE(wait_until([&] { return app.heard(660.0, testing::sine_dbfs(0.5F)); }));
  EXPECT_TRUE(stops_cleanly(**feed));
}

TEST_P(PulseBackend, MicrophoneFollowsWhenItsDeviceModuleIsUnloaded) {
  const auto index = daemon.pactl({"load-module", "module-null-sink", "sink_name=usb",
                                   "sink_properties=device.description=USB"});
  ASSERT_TRUE(index);
  // PipeWire makes the device a moment later; played before, the tone goes
  // to the default instead.
  ASSERT_TRUE(wait_until([&] { return daemon.lists("sinks", "usb"); }));
  auto usb = daemon.play("usb", testing::tone(500.0, 0.25F, 30.0));
  auto line = daemon.play("line", testing::tone(1000.0, 0.25F, 30.0));
  ASSERT_TRUE(daemon.pactl({"set-default-source", "usb.monitor"}));
  Capture microphone;
  auto stream = backend->open_voice_io(std::move(microphone.fan_out), tone_mixer(440.0, 0.5F));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(wait_until([&] { return microphone.heard_tone(500.0, testing::sine_dbfs(0.25F)); }));
  // The user picks the line, then the device goes: the worker follows to the
  // default. (Picked after the loss, the server's own fallback default may be
  // opened first, and which one wins is a race of the server's.)
  ASSERT_TRUE(daemon.pactl({"set-default-source", "line.monitor"}));
  usb.reset();
  ASSERT_TRUE(daemon.pactl({"unload-module", std::string(index->substr(0, index->find('\n')))}));
  EXPECT_TRUE(wait_until([&] { return microphone.heard_tone(1000.0, testing::sine_dbfs(0.25F)); }));
  EXPECT_TRUE((*stream)->is_running());
  EXPECT_TRUE(stops_cleanly(**stream));
}

TEST_P(PulseBackend, DaemonKilledMidSessionThenBack) {
  auto voice = backend->open_voice_io(Capture().fan_out, tone_mixer(440.0, 0.5F));
  auto feed = backend->open_virtual_cable_feed(tone_mixer(660.0, 0.5F));
  ASSERT_TRUE(voice && feed);
  daemon.kill();
  // The client learns of the death when its loop sees the socket close.
  ASSERT_TRUE(wait_until([&] { return !backend->output_devices().has_value(); }));
  const auto outputs = backend->output_devices();
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().kind, AudioError::Kind::NoSoundServer);
  EXPECT_TRUE(outputs.error().text.starts_with("connecting to the sound server"))
      << audio::audio_error_display(outputs.error());
  EXPECT_EQ(backend->device_report(), audio::DeviceReport::without_sound_server());

  // The server comes back: the world reconnects and puts the virtual
  // microphone back; the feed finds it again.
  daemon.start();
  // A recorder started before the microphone is back finds no source.
  ASSERT_TRUE(wait_until([&] {
    (void)backend->output_devices();  // any call reconnects
    return daemon.lists("sources", kMicSourceId);
  }));
  Recorder app(daemon, std::string(kMicSourceId));
  EXPECT_TRUE(wait_until([&] { return app.heard(660.0, testing::sine_dbfs(0.5F)); }));
  EXPECT_TRUE(stops_cleanly(**voice));
  EXPECT_TRUE(stops_cleanly(**feed));
}

TEST_P(PulseBackend, DaemonKilledThenStopIsClean) {
  auto voice = backend->open_voice_io(Capture().fan_out, tone_mixer(440.0, 0.5F));
  ASSERT_TRUE(voice);
  daemon.kill();
  EXPECT_TRUE(stops_cleanly(**voice));
  EXPECT_FALSE((*voice)->is_running());
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseBackend,
                         ::testing::Values(testing::ServerKind::pulseaudio, testing::ServerKind::pipewire),
                         [](const auto& info) {
                           return info.param == testing::ServerKind::pulseaudio ? "PulseAudio" : "PipeWire";
                         });

// Without a sound server the program's backend lists no devices and says
// why; it never stands in fake ones. Once a server answers, the backend uses
// it and makes its virtual microphone there, with no restart.
TEST(PulseSelection, NoServerGivesNoDevicesUntilOneStarts) {
  PulseDaemon daemon;
  daemon.kill();
  ::unsetenv("VELM_FAKE_AUDIO");
  const auto chosen = audio::select_audio_backend([&] { return pulse_audio_backend_new({.server = daemon.server()}); });
  ASSERT_NE(dynamic_cast<const DeviceBackend*>(chosen.get()), nullptr) << chosen->describe();
  const auto outputs = chosen->output_devices();
  ASSERT_FALSE(outputs);
  EXPECT_EQ(audio::audio_error_code(outputs.error()), "audio.no_sound_server");
  const auto apps = chosen->meeting_apps();
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().kind, AudioError::Kind::NoSoundServer);
  EXPECT_EQ(chosen->device_report(), audio::DeviceReport::without_sound_server());

  daemon.start();
  EXPECT_TRUE(wait_until([&] { return chosen->device_report().cable_ready; }));
  EXPECT_TRUE(daemon.lists("sources", kMicSourceId));
  const auto found = chosen->output_devices();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->empty());
}

}  // namespace
}  // namespace velm::platform
