// The audio backend without devices: a 220 Hz test tone feeds every capture
// path, every playback path drains into memory, and the device picture is a
// fixed healthy one. It lets the whole session pipeline run without sound
// hardware, for tests and only when asked for (VELM_FAKE_AUDIO).
//
// Workers sleep one whole period (10 ms) after each 480-sample frame on the
// injected clock, so tests drive them on virtual time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "velm/velm-audio/backend.h"
#include "velm/velm-runtime/clock.h"

namespace velm::audio {

// 1 s at 48 kHz of a 220 Hz sine of amplitude 0.05, computed in single precision.
std::vector<float> fake_test_clip();

// What one fake output has played: the most recent samples in a ring of fixed
// size (60 s at 48 kHz by default) and the count of every sample ever played,
// so that a session of hours does not hold hours of audio.
class RecordedAudio {
 public:
  static constexpr std::size_t kDefaultRetained = 60 * 48'000;

  explicit RecordedAudio(std::size_t retained = kDefaultRetained) : retained_(retained) {}

  void append(std::span<const float> samples);
  // The retained samples, oldest first.
  [[nodiscard]] std::vector<float> snapshot() const;
  // Samples appended since creation, retained or not.
  [[nodiscard]] std::uint64_t total() const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<float> ring_;   // grows up to retained_, then wraps
  std::size_t next_ = 0;      // slot of the next sample once ring_ is full
  std::uint64_t total_ = 0;
  std::size_t retained_;
};

// The stream handle of the fake backend: its worker threads and their flag.
class FakeStream final : public AudioStream {
 public:
  // on_stop: FakeBackend::set_stop_hook's test hook, run first in every stop.
  FakeStream(std::stop_source running, std::vector<std::thread> threads, std::function<void()> on_stop = {});
  ~FakeStream() override;
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  [[nodiscard]] std::string describe() const override;
  // Asks the workers to stop and joins them in creation order; a sleeping
  // worker wakes at once, so each returns within one frame.
  std::expected<void, AudioError> stop() override;
  [[nodiscard]] bool is_running() const override;

 private:
  std::stop_source running_;                    // polled and slept on by the workers
  mutable std::mutex threads_mutex_;            // guards threads_
  std::vector<std::thread> threads_;            // in creation order
  std::function<void()> on_stop_;               // test hook; empty in the program
};

class FakeBackend final : public AudioBackend {
 public:
  // fast: 1 ms worker period instead of 10 ms (never set by the program);
  // meeting_clip: what the meeting app plays, looped (a test's own audio).
  explicit FakeBackend(std::shared_ptr<runtime::Clock> clock = runtime::system_clock(), bool fast = false,
                       std::vector<float> meeting_clip = fake_test_clip());

  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] std::expected<std::vector<MeetingApp>, AudioError> meeting_apps() const override;
  [[nodiscard]] bool microphone_blocked() const override;
  [[nodiscard]] std::expected<PermissionState, AudioError> permission_status(PermissionKind kind) const override;
  [[nodiscard]] DeviceReport device_report() const override;
  [[nodiscard]] AccessibilityPrefs accessibility_prefs() const override;
  [[nodiscard]] std::expected<std::vector<OutputDevice>, AudioError> output_devices() const override;
  void set_output_device(std::optional<std::string> id) const override;
  [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, AudioError> open_meeting_capture(
      MeetingTarget target, FanOut sink) const override;
  [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, AudioError> open_voice_io(
      FanOut microphone_sink, Mixer playback_source) const override;
  [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, AudioError> open_virtual_cable_feed(
      Mixer source) const override;

  // What the fake headphone output and the fake virtual-microphone feed played.
  [[nodiscard]] const RecordedAudio& playback() const { return *playback_; }
  [[nodiscard]] const RecordedAudio& virtual_mic() const { return *virtual_mic_; }

  // Test facility: `hook` runs first in every stop of the streams opened
  // after this call, on the stopping thread, before the workers are told to
  // stop. A test learns that a device is being closed and can hold the close
  // there, as a slow device would.
  void set_stop_hook(std::function<void()> hook);

 private:
  std::thread start_input(std::vector<float> clip, FanOut sink,
                          std::stop_token running) const;
  std::thread start_output(Mixer source, std::shared_ptr<RecordedAudio> target,
                           std::stop_token running) const;
  [[nodiscard]] std::function<void()> stop_hook() const;

  std::vector<MeetingApp> meeting_apps_;
  std::vector<float> meeting_audio_;  // test clip played as the meeting app
  std::vector<float> mic_audio_;      // test clip played as the microphone
  std::shared_ptr<RecordedAudio> playback_;
  std::shared_ptr<RecordedAudio> virtual_mic_;
  bool fast_;
  mutable std::mutex preferred_output_mutex_;  // guards preferred_output_
  mutable std::optional<std::string> preferred_output_;  // last id given to set_output_device
  std::shared_ptr<runtime::Clock> clock_;  // the workers' sleeps
  mutable std::mutex stop_hook_mutex_;     // guards stop_hook_
  std::function<void()> stop_hook_;        // given to each stream at its open
};

// The fake backend; logs that no real capture or playback happens.
std::shared_ptr<FakeBackend> fake_backend_new(std::shared_ptr<runtime::Clock> clock = runtime::system_clock());


// Whether VELM_FAKE_AUDIO holds exactly "1".
bool fake_audio_requested();

// The backend for the engine: the fake one when VELM_FAKE_AUDIO is exactly
// "1", otherwise what build_platform_backend gives; when that fails, the
// failure is logged and a backend without devices stands in, whose every
// query fails with it (its device report: no sound server), so there is
// always a backend.
std::shared_ptr<AudioBackend> select_audio_backend(
    const std::function<std::expected<std::shared_ptr<AudioBackend>, AudioError>()>& build_platform_backend);

}  // namespace velm::audio
