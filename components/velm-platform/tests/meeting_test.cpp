// The meeting-app side on the scripted world: the app table and the tree
// rules, the scan, the ducking rules with the ledger, the capture gain, and a
// whole meeting capture on virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "meeting_workers.h"
#include "velm/velm-platform/device_backend.h"
#include "velm/velm-platform/fake_world.h"
#include "velm/velm-platform/meeting_apps.h"
#include "velm/velm-platform/virtual_mic_setup.h"
#include "velm/velm-runtime/clock.h"

namespace velm::platform {
namespace {

using namespace std::chrono_literals;

ProcessTable table_of(std::initializer_list<ProcessEntry> entries) {
  ProcessTable table;
  for (const ProcessEntry& entry : entries) table.insert_or_assign(entry.pid, entry);
  return table;
}

AppStream render_stream(std::uint32_t id, std::uint32_t pid, float volume = 1.0F, bool active = true) {
  return {.id = id, .flow = Flow::Render, .pid = pid, .binary = "", .app_name = "", .active = active,
          .volume = volume, .channels = 2};
}

TEST(MeetingApps, EveryRowIsFoundByEachOfItsNamesAndItsBundleId) {
  EXPECT_EQ(known_apps().size(), 16U);
  for (const KnownApp& app : known_apps()) {
    SCOPED_TRACE(app.bundle_id);
    ASSERT_FALSE(app.binaries.empty());
    for (const std::string_view binary : app.binaries) {
      EXPECT_EQ(app_for_exe(binary), &app);
      std::string upper(binary);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(app_for_exe(upper), &app);
    }
    for (const std::string_view name : app.app_names) {
      AppStream stream = render_stream(1, 1);
      stream.app_name = std::string(name);
      EXPECT_EQ(app_for_stream(stream), &app);
    }
    std::string bundle(app.bundle_id);
    for (char& c : bundle) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(app_for_bundle_id(bundle), &app);
  }
  EXPECT_EQ(app_for_exe("velm_desktop"), nullptr);
  EXPECT_EQ(app_for_exe(""), nullptr);
  EXPECT_EQ(app_for_bundle_id("com.example.none"), nullptr);
}

TEST(MeetingApps, RootIsTheTopmostProcessOfTheSameApp) {
  // systemd(1) > chrome(100) > chrome(101) > chrome renderer(102); zoom(200)
  // under a shell(150); a process whose parent is itself (300); a loop 400<->401.
  const ProcessTable table = table_of({{"systemd", 1, 0},
                                       {"chrome", 100, 1},
                                       {"chrome", 101, 100},
                                       {"chrome", 102, 101},
                                       {"bash", 150, 1},
                                       {"zoom", 200, 150},
                                       {"helper", 201, 200},
                                       {"self", 300, 300},
                                       {"a", 400, 401},
                                       {"b", 401, 400}});
  struct Case {
    std::uint32_t pid;
    std::optional<std::uint32_t> root;
  };
  const Case cases[] = {{102, 100}, {101, 100}, {100, 100}, {201, 200}, {200, 200},
                        {150, std::nullopt}, {300, std::nullopt}, {400, std::nullopt}, {999, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const auto root = meeting_root(table, c.pid);
    EXPECT_EQ(root ? std::optional(root->pid) : std::nullopt, c.root);
  }
  EXPECT_EQ(parent_of(table, 102), 101U);
  EXPECT_EQ(parent_of(table, 300), std::nullopt);
  EXPECT_EQ(parent_of(table, 1), std::nullopt);
  EXPECT_EQ(meeting_root({}, 102), std::nullopt);
}

TEST(MeetingApps, ScanOrdersCallsThenSoundThenTableOrder) {
  const ProcessTable table = table_of({{"zoom", 10, 1},
                                       {"slack", 20, 1},
                                       {"chrome", 30, 1},
                                       {"chrome", 31, 30},
                                       {"chrome", 40, 1},
                                       {"firefox-esr", 50, 1}});
  AppStream recording = render_stream(1, 20);
  recording.flow = Flow::Capture;
  AppStream paused = render_stream(3, 10, 1.0F, false);
  AppStream sandboxed = render_stream(4, 77);  // not in the table; named by its stream
  sandboxed.app_name = "Discord";
  const std::vector<AppStream> streams = {recording, render_stream(2, 31), paused, sandboxed};
  const auto scanned = scan_meeting_apps(table, streams);
  std::vector<std::tuple<std::string_view, std::uint32_t, bool, bool>> got;
  for (const ScannedApp& app : scanned) got.emplace_back(app.app->bundle_id, app.pid, app.in_call, app.producing_audio);
  const decltype(got) expected = {{"com.tinyspeck.slackmacgap", 20, true, false},
                                  {"com.hnc.Discord", 77, false, true},
                                  {"com.google.Chrome", 30, false, true},
                                  {"us.zoom.xos", 10, false, false},
                                  {"org.mozilla.firefox", 50, false, false}};
  EXPECT_EQ(got, expected);
}

TEST(MeetingCapture, GainCompensatesUnlessTheChunkIsTooLoud) {
  struct Case {
    float gain;
    std::vector<float> in;
    std::vector<float> out;
    bool recheck;
  };
  const Case cases[] = {
      {100.0F, {0.01F, -0.005F}, {1.0F, -0.5F}, false},
      {80.0F, {0.0078125F}, {0.625F}, false},
      {100.0F, {0.0104F}, {1.0F}, false},            // clamped
      {100.0F, {0.02F, 0.001F}, {0.02F, 0.001F}, true},  // louder than a ducked app: gain 1
      {1.0F, {1.5F, -0.9F}, {1.0F, -0.9F}, false},   // gain 1 never asks
      {1.5F, {-0.9F}, {-0.9F}, true},
      {0.0F, {0.7F}, {0.0F}, false},
  };
  for (const Case& c : cases) {
    const std::atomic<float> gain{c.gain};
    std::atomic<bool> recheck{false};
    std::vector<float> mixed(c.in.size(), 0.0F);
    add_at_capture_gain(mixed, c.in, gain, recheck);
    EXPECT_EQ(mixed, c.out) << c.gain;
    EXPECT_EQ(recheck.load(), c.recheck) << c.gain;
  }
}

// The mix on its own: each span out once every capture that keeps pace
// covered it.
class MeetingMixing : public ::testing::Test {
 protected:
  // Feeds `frames` samples of `value` (none: a silent hole) from `source`.
  static void feed(MeetingMix::Source& source, std::size_t frames, std::optional<float> value) {
    const std::vector<float> samples(frames, value.value_or(0.0F));
    source.on_packet({.data = value ? samples.data() : nullptr, .frames = frames, .timestamp_ns = 0});
  }
  // What the consumer got since the last call, as runs of equal samples.
  std::vector<std::pair<float, std::size_t>> heard() {
    std::vector<float> samples(consumer.available());
    samples.resize(consumer.pop(samples));
    std::vector<std::pair<float, std::size_t>> runs;
    for (const float sample : samples) {
      if (runs.empty() || runs.back().first != sample) runs.emplace_back(sample, 0);
      ++runs.back().second;
    }
    return runs;
  }
  using Runs = std::vector<std::pair<float, std::size_t>>;

  std::pair<audio::RingProducer, audio::RingConsumer> ring = audio::make_sample_ring(48'000);
  audio::RingConsumer consumer = std::move(ring.second);
  audio::FanOut fan_out = [this] {
    audio::FanOut out;
    out.outputs.push_back(std::move(ring.first));
    return out;
  }();
  std::atomic<bool> recheck{false};
  MeetingMix mix{fan_out, recheck};
  static SharedGain gain(float value) { return std::make_shared<std::atomic<float>>(value); }
};

TEST_F(MeetingMixing, CapturesAreAlignedAndAPausedOneIsNotWaitedFor) {
  constexpr float kDucked = 1.0F / 128;  // heard as 0.5 at the ducking's gain
  auto app = mix.add(gain(1.0F));
  auto ducked = mix.add(gain(64.0F));
  feed(*app, 960, 0.25F);
  EXPECT_EQ(heard(), (Runs{{0.25F, 960}}));  // the other one never delivered: not waited for
  feed(*ducked, 480, kDucked);
  EXPECT_EQ(heard(), Runs{});  // the app keeps pace: waited for
  feed(*app, 960, 0.25F);
  EXPECT_EQ(heard(), (Runs{{0.75F, 480}}));  // what both covered
  feed(*ducked, 480, std::nullopt);
  EXPECT_EQ(heard(), (Runs{{0.25F, 480}}));
  // The ducked capture pauses: waited for up to 20 ms, then no more.
  feed(*app, 960, 0.5F);
  EXPECT_EQ(heard(), Runs{});
  feed(*app, 960, 0.5F);
  EXPECT_EQ(heard(), (Runs{{0.5F, 1920}}));
  feed(*app, 960, 0.75F);
  EXPECT_EQ(heard(), (Runs{{0.75F, 960}}));
  feed(*ducked, 960, kDucked);  // back: lands on what is not out yet
  feed(*app, 960, 0.25F);
  EXPECT_EQ(heard(), (Runs{{0.75F, 960}}));
  EXPECT_FALSE(recheck.load());
}

TEST_F(MeetingMixing, EndedCapturesAndSilenceStillReachTheConsumer) {
  auto app = mix.add(gain(1.0F));
  auto other = mix.add(gain(1.0F));
  feed(*app, 960, 0.125F);
  feed(*other, 960, 0.125F);
  feed(*app, 960, 0.125F);
  EXPECT_EQ(heard(), (Runs{{0.125F, 960}, {0.25F, 960}}));
  feed(*other, 960, 0.5F);
  feed(*app, 480, 0.125F);
  EXPECT_EQ(heard(), (Runs{{0.625F, 480}}));
  other.reset();  // ends ahead of the app: the rest waits for the app
  EXPECT_EQ(heard(), Runs{});
  feed(*app, 240, 0.125F);
  EXPECT_EQ(heard(), (Runs{{0.625F, 240}}));
  app.reset();  // nothing left to wait for
  EXPECT_EQ(heard(), (Runs{{0.5F, 240}}));
  // A capture that keeps pace stops delivering: after two idle waits the
  // other's span goes out alone, then silence per wait.
  auto first = mix.add(gain(1.0F));
  auto second = mix.add(gain(1.0F));
  feed(*first, 480, 0.25F);
  feed(*second, 240, 0.25F);
  EXPECT_EQ(heard(), (Runs{{0.25F, 480}}));
  EXPECT_TRUE(mix.tick());
  EXPECT_FALSE(mix.tick());
  EXPECT_EQ(heard(), Runs{});
  EXPECT_FALSE(mix.tick());
  EXPECT_EQ(heard(), (Runs{{0.25F, 240}}));
  EXPECT_FALSE(mix.tick());
  EXPECT_EQ(heard(), (Runs{{0.0F, 960}}));
  // A capture too loud for its ducking gain is taken at gain 1.
  auto loud = mix.add(gain(80.0F));
  feed(*loud, 960, 0.5F);
  EXPECT_EQ(heard(), (Runs{{0.5F, 960}}));
  EXPECT_TRUE(recheck.load());
}

class Ducking : public ::testing::Test {
 protected:
  void SetUp() override {
    world->add_app_stream(render_stream(7, kApp, 0.8F));
    world->add_app_stream(render_stream(8, kOther, 0.9F));
  }
  float volume(std::uint32_t id) const { return world->app_stream(id)->volume; }

  static constexpr std::uint32_t kApp = 500;
  static constexpr std::uint32_t kOther = 600;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeDeviceWorld> world = std::make_shared<FakeDeviceWorld>(clock);
  Ledger ledger{std::nullopt};
  ProcessSource processes = [] { return table_of({{"app", kApp, 1}, {"other", kOther, 1}, {"child", 501, kApp}}); };
  std::shared_ptr<MeetingCells> cells = std::make_shared<MeetingCells>();
  Ducker ducker{*world, ledger, processes, kApp, cells};
};

TEST_F(Ducking, OnlyTheTreeIsTurnedDownAndPutBack) {
  ducker.pass();
  EXPECT_FLOAT_EQ(volume(7), kDuckedVolume);
  EXPECT_FLOAT_EQ(volume(8), 0.9F);
  EXPECT_EQ(ledger.live(), (std::vector<LedgerEntry>{{"app", "500/7", 0.8F}}));
  EXPECT_FLOAT_EQ(cells->gain(*world->app_stream(7))->load(), 80.0F);  // its capture hears it as before
  EXPECT_FLOAT_EQ(cells->gain(*world->app_stream(8))->load(), 1.0F);
  world->add_app_stream(render_stream(9, 501, 0.3F));  // a child starts to play
  ducker.pass();
  EXPECT_FLOAT_EQ(volume(9), kDuckedVolume);
  ducker.put_back();
  EXPECT_FLOAT_EQ(volume(7), 0.8F);
  EXPECT_FLOAT_EQ(volume(9), 0.3F);
  EXPECT_TRUE(ledger.live().empty());
}

TEST_F(Ducking, RecheckKeepsTheUsersNewVolumeOutsideTheTolerance) {
  ducker.pass();
  struct Case {
    float found;
    float restore;
  };
  const Case cases[] = {{0.011F, 0.8F}, {0.0085F, 0.8F}, {0.013F, 0.013F}, {0.6F, 0.6F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    ASSERT_TRUE(world->set_app_volume(render_stream(7, kApp), c.found));
    ducker.recheck();
    const bool left_alone = c.restore == 0.8F;
    EXPECT_FLOAT_EQ(volume(7), left_alone ? c.found : kDuckedVolume);
    EXPECT_EQ(ledger.live(), (std::vector<LedgerEntry>{{"app", "500/7", c.restore}}));
    if (!left_alone) {  // back to the first state for the next case
      ASSERT_TRUE(world->set_app_volume(render_stream(7, kApp), 0.8F));
      ducker.recheck();
    }
  }
}

TEST_F(Ducking, RefusalsAndEndedStreams) {
  world->refuse_app_volume(7, true);
  ducker.pass();
  EXPECT_EQ(ducker.ducked(), 0U);
  EXPECT_TRUE(ledger.live().empty());  // a refused turn-down leaves nothing to put back
  world->refuse_app_volume(7, false);
  ducker.pass();
  EXPECT_EQ(ducker.ducked(), 1U);
  // The stream ends while turned down; the app's next stream starts at the
  // volume the server remembered for it, and is put back to the user's.
  world->remove_app_stream(7);
  ducker.recheck();
  EXPECT_TRUE(ledger.live().empty());
  EXPECT_EQ(ledger.leftover(), (std::vector<LedgerEntry>{{"app", "500/7", 0.8F}}));
  world->add_app_stream(render_stream(10, kApp, kDuckedVolume));
  ducker.pass();
  world->refuse_app_volume(10, true);
  ducker.put_back();  // a failed put-back keeps the entry
  EXPECT_EQ(ledger.leftover(), (std::vector<LedgerEntry>{{"app", "500/7", 0.8F}, {"app", "500/10", 0.8F}}));
}

TEST_F(Ducking, AStreamNumberGivenAgainNamesAnotherStream) {
  ducker.pass();
  // The sound server started again and numbered the streams afresh: the
  // number of the app's turned-down stream is the other program's now.
  world->remove_app_stream(7);
  world->remove_app_stream(8);
  world->add_app_stream(render_stream(7, kOther, 0.9F));
  // PipeWire lists the app's new stream at volume 0 until it has one.
  world->add_app_stream(render_stream(8, kApp, 0.0F));
  ducker.recheck();
  ducker.pass();
  EXPECT_FLOAT_EQ(volume(8), 0.0F);
  ASSERT_TRUE(world->set_app_volume(render_stream(8, kApp), 1.0F));
  ducker.pass();
  EXPECT_FLOAT_EQ(volume(7), 0.9F);
  EXPECT_FLOAT_EQ(volume(8), kDuckedVolume);
  EXPECT_EQ(ledger.live(), (std::vector<LedgerEntry>{{"app", "500/8", 1.0F}}));
  EXPECT_FLOAT_EQ(cells->gain(*world->app_stream(7))->load(), 1.0F);
  EXPECT_FLOAT_EQ(cells->gain(*world->app_stream(8))->load(), 100.0F);
  ducker.put_back();
  EXPECT_FLOAT_EQ(volume(7), 0.9F);
  EXPECT_FLOAT_EQ(volume(8), 1.0F);
  EXPECT_TRUE(ledger.live().empty());
  EXPECT_TRUE(ledger.leftover().empty());
}

TEST_F(Ducking, MeetingCaptureHearsTheTreeAtItsLevelAndRestoresAtStop) {
  const auto dir = std::filesystem::temp_directory_path() / ("velm-ducking-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  world->remove_app_stream(7);
  world->add_app_stream(render_stream(7, 501, 0.8F), {.frequency = 1000.0F, .amplitude = 0.5F, .monitor_of = std::nullopt});
  world->add_app_stream(render_stream(8, kOther, 0.9F), {.frequency = 440.0F, .amplitude = 0.5F, .monitor_of = std::nullopt});
  DeviceBackend backend{{.world = world, .clock = clock, .data_dir = dir, .processes = processes,
                         .name = "FakeWorldBackend", .open_timeout = 10s}};
  auto [producer, consumer] = audio::make_sample_ring(48'000);
  audio::FanOut sink;
  sink.outputs.push_back(std::move(producer));
  auto stream = backend.open_meeting_capture({audio::MeetingTarget::Pid{kApp}}, std::move(sink));
  ASSERT_TRUE(stream) << audio::audio_error_display(stream.error());
  EXPECT_FLOAT_EQ(volume(7), kDuckedVolume);
  EXPECT_TRUE(std::filesystem::exists(dir / "meeting-app-volumes.json"));
  clock->advance(500ms);
  std::vector<float> heard(consumer.available());
  heard.resize(consumer.pop(heard));
  ASSERT_GE(heard.size(), 4800U);
  double energy = 0.0;
  for (const float s : std::span(heard).last(4800)) energy += double(s) * s;
  // 0.5 x 0.8 before the turn-down, and the same after the compensation.
  EXPECT_NEAR(std::sqrt(energy / 4800.0), 0.4 / std::sqrt(2.0), 0.01);
  // Both workers sleep on virtual time until they see the stop.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (void)(*stream)->stop();
    stopped = true;
  });
  while (!stopped) clock->advance(10ms);
  stopper.join();
  EXPECT_FLOAT_EQ(volume(7), 0.8F);
  EXPECT_FALSE(std::filesystem::exists(dir / "meeting-app-volumes.json"));
  EXPECT_FLOAT_EQ(volume(8), 0.9F);
  std::filesystem::remove_all(dir);
}

TEST_F(Ducking, TargetsThatFindNoApp) {
  DeviceBackend backend{{.world = world, .clock = clock, .processes = processes, .name = "FakeWorldBackend"}};
  struct Case {
    audio::MeetingTarget target;
    std::string text;
  };
  const Case cases[] = {{{audio::MeetingTarget::Pid{4242}}, "pid 4242"},
                        {{audio::MeetingTarget::BundleId{"US.ZOOM.xos"}}, "US.ZOOM.xos"},
                        {{audio::MeetingTarget::BundleId{"com.example.none"}}, "com.example.none"}};
  for (const Case& c : cases) {
    const auto opened = backend.open_meeting_capture(c.target, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), AudioError::meeting_app_not_found(c.text));
  }
}

TEST(VirtualMicSetup, ExitCodes) {
  const auto clock = std::make_shared<runtime::VirtualClock>();
  auto world = std::make_shared<FakeDeviceWorld>(clock);
  EXPECT_EQ(setup_virtual_mic(*world, *clock), VirtualMicSetupCode::ready);
  EXPECT_TRUE(world->endpoint(Flow::Capture, std::string(kMicSourceId)));
  world->set_unreachable(AudioError::device_unavailable("no sound server"));
  EXPECT_EQ(setup_virtual_mic(*world, *clock), VirtualMicSetupCode::no_sound_server);
}

}  // namespace
}  // namespace velm::platform
