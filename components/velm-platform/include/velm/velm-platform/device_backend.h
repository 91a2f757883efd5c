// The audio backend over a device world: the engine's AudioBackend with its
// voice streams, virtual-microphone feed and device queries, running the same
// worker logic on the sound server (pulse_world.h) and on the scripted fake
// world (fake_world.h).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velm/velm-audio/backend.h"
#include "velm/velm-platform/endpoints.h"
#include "velm/velm-platform/meeting_apps.h"
#include "velm/velm-platform/process_table.h"
#include "velm/velm-platform/volume_ledger.h"
#include "velm/velm-runtime/clock.h"

namespace velm::platform {

struct StreamFlags;

// The running workers of one opened stream.
class WorkerStream final : public audio::AudioStream {
 public:
  WorkerStream(std::string_view label, std::shared_ptr<StreamFlags> flags);
  ~WorkerStream() override;
  WorkerStream(const WorkerStream&) = delete;
  WorkerStream& operator=(const WorkerStream&) = delete;

  [[nodiscard]] std::string describe() const override;
  // Sets the stop flag and joins the workers in start order; always succeeds.
  std::expected<void, AudioError> stop() override;
  [[nodiscard]] bool is_running() const override;

  [[nodiscard]] std::string_view label() const { return label_; }
  [[nodiscard]] const std::shared_ptr<StreamFlags>& flags() const { return flags_; }
  void add_worker(std::thread worker);

 private:
  std::string_view label_;              // "voice-io", "virtual-cable-feed", "process-loopback"
  std::shared_ptr<StreamFlags> flags_;  // stop and alive, shared with the workers
  mutable std::mutex workers_mutex_;    // guards workers_
  std::vector<std::thread> workers_;    // in start order; emptied by stop
};

struct DeviceBackendOptions {
  std::shared_ptr<DeviceWorld> world;
  std::shared_ptr<runtime::Clock> clock = runtime::system_clock();
  // Where the volume ledger lives; none: in memory only.
  std::optional<std::filesystem::path> data_dir{};
  // The running processes, for the meeting app's process tree.
  std::function<ProcessTable()> processes = process_snapshot;
  std::string name = "DeviceBackend";  // the describe() name, e.g. "PulseAudioBackend"
  std::chrono::milliseconds open_timeout{10'000};  // per worker's first report
};

class DeviceBackend final : public audio::AudioBackend {
 public:
  explicit DeviceBackend(DeviceBackendOptions options);

  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] std::expected<std::vector<audio::MeetingApp>, AudioError> meeting_apps() const override;
  [[nodiscard]] bool microphone_blocked() const override;
  [[nodiscard]] std::expected<audio::PermissionState, AudioError> permission_status(
      PermissionKind kind) const override;
  [[nodiscard]] audio::DeviceReport device_report() const override;
  [[nodiscard]] audio::AccessibilityPrefs accessibility_prefs() const override;
  [[nodiscard]] std::expected<std::vector<audio::OutputDevice>, AudioError> output_devices() const override;
  void set_output_device(std::optional<std::string> id) const override;
  [[nodiscard]] std::expected<std::unique_ptr<audio::AudioStream>, AudioError> open_meeting_capture(
      audio::MeetingTarget target, audio::FanOut sink) const override;
  [[nodiscard]] std::expected<std::unique_ptr<audio::AudioStream>, AudioError> open_voice_io(
      audio::FanOut microphone_sink, audio::Mixer playback_source) const override;
  [[nodiscard]] std::expected<std::unique_ptr<audio::AudioStream>, AudioError> open_virtual_cable_feed(
      audio::Mixer source) const override;

  // Creates the virtual microphone when it is missing (see DeviceWorld).
  [[nodiscard]] std::expected<void, AudioError> ensure_virtual_mic() const;
  [[nodiscard]] const std::shared_ptr<OutputChoice>& output_choice() const { return output_; }
  // Puts back what an earlier run left turned down, onto the streams that
  // run now. Also done at construction and by every meeting-app scan.
  void put_back_leftovers() const;
  [[nodiscard]] const std::shared_ptr<Ledger>& ledger() const { return ledger_; }

 private:
  template <typename Body>
  std::expected<void, AudioError> start_worker(WorkerStream& stream, std::string_view name, Body body) const;
  std::expected<std::uint32_t, AudioError> capture_root(const audio::MeetingTarget& target) const;
  std::expected<std::vector<ScannedApp>, AudioError> scan() const;
  // Both flows' app streams, listed again only after the server announced a
  // change of them.
  std::vector<AppStream> app_streams() const;

  DeviceBackendOptions options_;
  std::shared_ptr<OutputChoice> output_;                    // the listening-output choice
  std::shared_ptr<std::atomic<bool>> microphone_refused_;  // the server refused the last record stream
  std::shared_ptr<Ledger> ledger_;                          // shared with every ducking worker
  mutable std::mutex calls_mutex_;                          // guards call_started_
  mutable std::map<std::string, std::int64_t, std::less<>> call_started_;  // Unix ms an app was first seen in a call
  mutable std::mutex streams_mutex_;                        // guards the two below
  mutable std::optional<std::uint64_t> streams_seen_;       // the stream counter the list was taken at
  mutable std::vector<AppStream> streams_;
};

}  // namespace velm::platform
