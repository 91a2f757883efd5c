#include "velm/velm-audio/fake_backend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <future>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "velm/shared-types/log.h"

namespace velm::audio {
namespace {

constexpr std::size_t kFrame = 480;                       // samples per worker frame (10 ms)
constexpr std::uint64_t kFrameNs = 10'000'000;            // timestamp step per frame
constexpr std::string_view kLogTarget = "velm_desktop_lib::backend";

spdlog::logger& backend_log() {
  // Created on the first call and kept until the program exits, so the returned reference stays
  // valid between calls.
  static const auto log = velm::log::logger(kLogTarget);
  return *log;
}

// Starts a worker thread and returns once it has joined the clock's time, so
// that a virtual clock advanced right after an open already counts the worker.
// A worker that dies of an exception simply ends (its stream's stop still
// succeeds): a fault in a fake device must not take the program down.
template <typename Body>
std::thread start_worker(std::shared_ptr<runtime::Clock> clock, Body body) {
  // A promise rather than a latch: its shared state outlives this frame even
  // while the worker is still inside set_value.
  std::promise<void> joined;
  // The future has to be taken before the promise is moved into the thread's lambda.
  std::future<void> joined_future = joined.get_future();
  std::thread worker([clock = std::move(clock), body = std::move(body), joined = std::move(joined)]() mutable {
    // The scope must exist before the promise is fulfilled; in the other order the opener could
    // advance a virtual clock that does not yet count this worker.
    const runtime::Clock::ThreadScope scope(*clock);
    joined.set_value();
    try {
      body(*clock);
    } catch (...) {
      // Discarded on purpose: see above.
    }
  });
  // Reached only if the thread was created: a refused thread throws from the constructor above, so
  // this never waits for a worker that does not exist.
  joined_future.wait();
  return worker;
}

std::string describe_samples(const std::vector<float>& samples) {
  return fmt::format("[{} samples]", samples.size());
}

std::string describe_recorded(const RecordedAudio& recorded) {
  return fmt::format("[{} samples played]", recorded.total());
}

using Workers = std::vector<std::thread>;

// Starts a stream's workers in order. When the system refuses a thread, the
// workers already started are stopped and joined and the open fails.
std::expected<std::unique_ptr<AudioStream>, AudioError> open_stream(
    const std::function<void(Workers&, std::stop_token)>& start_workers, std::function<void()> on_stop) {
  // Copies of a stop_source share one stop state, so the token given to the workers reacts to
  // whichever copy the stream holds.
  std::stop_source running;
  Workers workers;
  try {
    // Each worker is put in the vector as soon as it starts. If open_voice_io gets its input
    // thread but is refused its output thread, the vector holds the one that must be joined;
    // destroying a joinable std::thread would end the program.
    start_workers(workers, running.get_token());
  } catch (const std::system_error& e) {
    (void)FakeStream(running, std::move(workers)).stop();
    return std::unexpected(AudioError::platform(fmt::format("starting a fake audio worker: {}", e.what()), 0));
  }
  return std::make_unique<FakeStream>(std::move(running), std::move(workers), std::move(on_stop));
}

}  // namespace

// ---- RecordedAudio ----

void RecordedAudio::append(std::span<const float> samples) {
  const std::lock_guard lock(mutex_);
  // Counted before any trimming, so total() includes samples that are never kept.
  total_ += samples.size();
  // With nothing to retain, the ring stays empty and the slot writes below would have no slot to
  // hit.
  if (retained_ == 0) return;
  // Only the newest `retained_` of a long block can survive.
  if (samples.size() > retained_) samples = samples.last(retained_);
  // The part that still fits by growing; the rest overwrites the oldest slots. With 1000 retained
  // and 960 stored, a 480-sample block appends 40 and writes the other 440 to slots 0 to 439,
  // leaving next_ at 440.
  const std::size_t grow = std::min(samples.size(), retained_ - ring_.size());
  ring_.insert(ring_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(grow));
  for (const float s : samples.subspan(grow)) {
    ring_[next_] = s;
    next_ = next_ + 1 == retained_ ? 0 : next_ + 1;
  }
}

std::vector<float> RecordedAudio::snapshot() const {
  const std::lock_guard lock(mutex_);
  std::vector<float> ordered;
  ordered.reserve(ring_.size());
  // Once the ring is full, next_ is the oldest slot, so the order is next_ to the end, then the
  // start up to next_. Until then next_ is 0 and the second insert adds nothing.
  ordered.insert(ordered.end(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
  ordered.insert(ordered.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
  return ordered;
}

std::uint64_t RecordedAudio::total() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

// ---- FakeStream ----

FakeStream::FakeStream(std::stop_source running, std::vector<std::thread> threads, std::function<void()> on_stop)
    : running_(std::move(running)), threads_(std::move(threads)), on_stop_(std::move(on_stop)) {}

// The threads must be joined before the vector is destroyed. After an explicit stop this joins
// nothing more, but the stop hook runs again.
FakeStream::~FakeStream() { (void)stop(); }

std::string FakeStream::describe() const {
  const std::lock_guard lock(threads_mutex_);
  return fmt::format("FakeStream {{ running: {}, threads: {} }}", is_running(), threads_.size());
}

std::expected<void, AudioError> FakeStream::stop() {
  // Runs before the stop request and outside the lock, so the workers keep moving frames for as
  // long as the hook holds the close.
  if (on_stop_) on_stop_();
  running_.request_stop();
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(threads_mutex_);
    // Taking the threads out lets the joins run without the lock, so describe() does not wait for
    // them, and a later stop finds an empty list.
    threads.swap(threads_);
  }
  // Workers sleep on the program's clock: a caller that holds virtual time
  // (a blocking job) lends it to each worker until the worker has ended.
  for (std::thread& t : threads) runtime::join_thread(t);
  return {};
}

// Turns false as soon as a stop is requested, possibly before the workers have ended, and does not
// notice a worker that ended by an exception.
bool FakeStream::is_running() const { return !running_.stop_requested(); }

// ---- FakeBackend ----

std::vector<float> fake_test_clip() {
  // One second holds 220 whole cycles and exactly 100 worker frames, so looping the clip leaves no
  // jump in the tone and no short frame.
  std::vector<float> clip(48'000);
  for (std::size_t i = 0; i < clip.size(); ++i) {
    // Single precision, in this order: the clip is compared to the bit.
    const float phase = static_cast<float>(i) * 220.0f * 6.2831855f / 48'000.0f;
    clip[i] = std::sin(phase) * 0.05f;
  }
  return clip;
}

// Only the meeting clip can be replaced; the microphone always plays the built-in tone. The app
// list is fixed here and not changed afterwards.
FakeBackend::FakeBackend(std::shared_ptr<runtime::Clock> clock, bool fast, std::vector<float> meeting_clip)
    : meeting_apps_{MeetingApp{.bundle_id = "us.zoom.xos",
                               .name = "Zoom",
                               .pid = std::nullopt,
                               .in_call = true,
                               .call_started_at_unix_ms = std::nullopt,
                               .is_browser = false,
                               .producing_audio = false}},
      meeting_audio_(std::move(meeting_clip)),
      mic_audio_(fake_test_clip()),
      playback_(std::make_shared<RecordedAudio>()),
      virtual_mic_(std::make_shared<RecordedAudio>()),
      fast_(fast),
      clock_(std::move(clock)) {}

std::shared_ptr<FakeBackend> fake_backend_new(std::shared_ptr<runtime::Clock> clock) {
  velm::log::warn(backend_log(), "using the fake audio backend (no real capture or playback)");
  return std::make_shared<FakeBackend>(std::move(clock));
}

std::string FakeBackend::describe() const {
  std::string apps;
  for (const MeetingApp& app : meeting_apps_) {
    if (!apps.empty()) apps += ", ";
    write_meeting_app(apps, app);
  }
  std::optional<std::string> preferred;
  {
    const std::lock_guard lock(preferred_output_mutex_);
    // Copied out so that the formatting below runs without the lock.
    preferred = preferred_output_;
  }
  return fmt::format(
      "FakeBackend {{ meeting_apps: [{}], meeting_audio: {}, mic_audio: {}, playback: {}, "
      "virtual_mic: {}, fast: {}, preferred_output: {} }}",
      apps, describe_samples(meeting_audio_), describe_samples(mic_audio_), describe_recorded(*playback_),
      describe_recorded(*virtual_mic_), fast_, preferred ? fmt::format("\"{}\"", *preferred) : "none");
}

std::expected<std::vector<MeetingApp>, AudioError> FakeBackend::meeting_apps() const { return meeting_apps_; }

bool FakeBackend::microphone_blocked() const { return false; }

std::expected<PermissionState, AudioError> FakeBackend::permission_status(PermissionKind) const {
  return PermissionState::Granted;
}

DeviceReport FakeBackend::device_report() const {
  // A constant picture: opening a virtual cable feed does not turn feed_in_use true, and choosing
  // another output does not change the output named here.
  return DeviceReport{.microphone = "Fake Microphone",
                      .output = "Fake Headphones",
                      .cable_ready = true,
                      .virtual_mic_in_use = true,
                      .virtual_mic_reader = std::nullopt,  // the fake's reader has no name
                      .feed_in_use = false,
                      .output_is_headphones = true};
}

AccessibilityPrefs FakeBackend::accessibility_prefs() const { return {}; }

std::expected<std::vector<OutputDevice>, AudioError> FakeBackend::output_devices() const {
  return std::vector<OutputDevice>{
      {.uid = "fake.headphones", .name = "Fake Headphones", .is_headphones = true, .is_system_default = true},
      {.uid = "fake.tv", .name = "Fake TV", .is_headphones = false, .is_system_default = false},
  };
}

void FakeBackend::set_stop_hook(std::function<void()> hook) {
  const std::lock_guard lock(stop_hook_mutex_);
  stop_hook_ = std::move(hook);
}

std::function<void()> FakeBackend::stop_hook() const {
  const std::lock_guard lock(stop_hook_mutex_);
  // Returns a copy, so a hook that blocks inside a stop does not hold the mutex and set_stop_hook
  // stays callable meanwhile.
  return stop_hook_;
}

void FakeBackend::set_output_device(std::optional<std::string> id) const {
  const std::lock_guard lock(preferred_output_mutex_);
  // The id is not checked against output_devices() and does not redirect playback; it only shows
  // up in describe().
  preferred_output_ = std::move(id);
}

std::thread FakeBackend::start_input(std::vector<float> clip, FanOut sink,
                                     std::stop_token running) const {
  // Fast mode shortens the sleep alone. Frames stay at 480 samples and timestamps still advance by
  // 10 ms, so the audio runs at up to ten times its normal speed.
  const runtime::Duration period = fast_ ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
  return start_worker(clock_, [clip = std::move(clip), sink = std::move(sink), running, period](
                                  runtime::Clock& clock) mutable {
    static constexpr std::array<float, kFrame> kSilence{};
    std::size_t pos = 0;
    std::uint64_t t = 0;
    while (!running.stop_requested()) {
      if (clip.empty()) {
        // An empty clip still delivers full frames of zeros, so consumers keep receiving audio at
        // the usual pace.
        fan_out_push(sink, kSilence, t);
      } else {
        // The last frame of a pass may be short. A clip of 1000 samples gives frames of 480, 480
        // and 40, then starts again at 0; the short frame is not filled up from the clip's start.
        const std::size_t end = std::min(pos + kFrame, clip.size());
        fan_out_push(sink, std::span<const float>(clip).subspan(pos, end - pos), t);
        pos = pos + kFrame >= clip.size() ? 0 : pos + kFrame;
      }
      // Timestamps count frames from zero for each stream and are not read from the clock: the
      // third frame carries 20,000,000 ns.
      t += kFrameNs;
      // Passing the token lets a stop request end the sleep early instead of waiting out the
      // period.
      clock.sleep_for(period, running);
    }
  });
}

std::thread FakeBackend::start_output(Mixer source, std::shared_ptr<RecordedAudio> target,
                                      std::stop_token running) const {
  const runtime::Duration period = fast_ ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
  return start_worker(clock_, [source = std::move(source), target = std::move(target), running, period](
                                  runtime::Clock& clock) mutable {
    std::array<float, kFrame> frame{};
    while (!running.stop_requested()) {
      // Fills the whole frame even when the sources run dry, so the recording grows by 480 samples
      // per round, with silence where data was missing.
      mix_into(source, frame);
      target->append(frame);
      clock.sleep_for(period, running);
    }
  });
}

std::expected<std::unique_ptr<AudioStream>, AudioError> FakeBackend::open_meeting_capture(MeetingTarget,
                                                                                         FanOut sink) const {
  // The lambda runs before open_stream returns, so capturing by reference is sound. It also keeps
  // the lambda copyable, as std::function requires, although the ring halves inside the sink
  // cannot be copied. Because it moves the sink out, it may run only once.
  return open_stream([&](Workers& workers, std::stop_token running) {
    workers.push_back(start_input(meeting_audio_, std::move(sink), running));
  }, stop_hook());
}

std::expected<std::unique_ptr<AudioStream>, AudioError> FakeBackend::open_voice_io(FanOut microphone_sink,
                                                                                  Mixer playback_source) const {
  return open_stream([&](Workers& workers, std::stop_token running) {
    // The creation order is also the join order: a stop waits for the microphone worker first,
    // then for the playback worker.
    workers.push_back(start_input(mic_audio_, std::move(microphone_sink), running));
    workers.push_back(start_output(std::move(playback_source), playback_, running));
  }, stop_hook());
}

std::expected<std::unique_ptr<AudioStream>, AudioError> FakeBackend::open_virtual_cable_feed(Mixer source) const {
  return open_stream([&](Workers& workers, std::stop_token running) {
    // The worker holds its own reference to the recording, which therefore stays alive even if the
    // backend is released while the stream is open.
    workers.push_back(start_output(std::move(source), virtual_mic_, running));
  }, stop_hook());
}

// ---- choosing the backend ----

namespace {

// What the program runs on when the platform backend cannot be built: no
// devices, and every query and open answers why.
class UnavailableBackend final : public AudioBackend {
 public:
  explicit UnavailableBackend(AudioError why) : why_(std::move(why)) {}

  [[nodiscard]] std::string describe() const override {
    return fmt::format("UnavailableBackend {{ why: {} }}", why_);
  }
  [[nodiscard]] std::expected<std::vector<MeetingApp>, AudioError> meeting_apps() const override {
    return std::unexpected(why_);
  }
  [[nodiscard]] bool microphone_blocked() const override { return false; }
  // Answers with the value Unknown instead of why_, so callers see no error here.
  [[nodiscard]] std::expected<PermissionState, AudioError> permission_status(PermissionKind) const override {
    return PermissionState::Unknown;
  }
  // Reports a missing sound server whatever kind of error why_ is.
  [[nodiscard]] DeviceReport device_report() const override { return DeviceReport::without_sound_server(); }
  [[nodiscard]] AccessibilityPrefs accessibility_prefs() const override { return {}; }
  [[nodiscard]] std::expected<std::vector<OutputDevice>, AudioError> output_devices() const override {
    return std::unexpected(why_);
  }
  void set_output_device(std::optional<std::string>) const override {}
  [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, AudioError> open_meeting_capture(MeetingTarget,
                                                                                           FanOut) const override {
    return std::unexpected(why_);
  }
  [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, AudioError> open_voice_io(FanOut, Mixer) const override {
    return std::unexpected(why_);
  }
  [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, AudioError> open_virtual_cable_feed(
      Mixer) const override {
    return std::unexpected(why_);
  }

 private:
  AudioError why_;
};

}  // namespace

bool fake_audio_requested() {
  const char* value = std::getenv("VELM_FAKE_AUDIO");
  // The null test must come first, since a string_view cannot be built from a null pointer. Values
  // such as "true" or "01" do not count.
  return value != nullptr && std::string_view(value) == "1";
}

std::shared_ptr<AudioBackend> select_audio_backend(
    const std::function<std::expected<std::shared_ptr<AudioBackend>, AudioError>()>& build_platform_backend) {
  // Checked first, so a requested fake never runs the platform builder or touches real devices.
  if (fake_audio_requested()) return fake_backend_new();
  auto platform = build_platform_backend();
  if (platform) return std::move(*platform);
  // Never the fake: a user would see devices and a meeting that do not exist.
  velm::log::error(backend_log(), "audio backend unavailable", velm::log::kv("error", platform.error()));
  // The error is moved only now, because the log call above still reads it.
  return std::make_shared<UnavailableBackend>(std::move(platform.error()));
}

}  // namespace velm::audio
