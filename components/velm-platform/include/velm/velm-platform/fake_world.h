// A scripted device world for tests: endpoints appear, vanish, get renamed,
// change defaults and fail on the test's command. Streams run on the injected
// clock, one 10 ms device period per tick, so tests drive them on virtual time.
// Whatever is played into a render endpoint can be read back from a capture
// endpoint that monitors it, which is how the fake virtual microphone works.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velm/velm-platform/device_world.h"
#include "velm/velm-runtime/clock.h"

namespace velm::platform {

// What a fake capture endpoint delivers each 10 ms tick.
struct FakeCaptureScript {
  float frequency = 0.0F;             // sine frequency in Hz (0: silence)
  float amplitude = 0.0F;
  bool silent_flag = false;           // packets come marked silent (no data)
  std::size_t packet_frames = 480;
  std::optional<std::string> monitor_of;  // render endpoint whose played audio it delivers instead
};

class FakeDeviceWorld final : public DeviceWorld, public std::enable_shared_from_this<FakeDeviceWorld> {
 public:
  static constexpr std::size_t kPeriodFrames = 480;  // one 10 ms tick at 48 kHz
  static constexpr std::size_t kRenderBufferFrames = 960;

  using CaptureScript = FakeCaptureScript;

  struct OpenAttempt {
    Flow flow;
    std::string id;
    runtime::TimePoint at;
    bool ok;
  };

  explicit FakeDeviceWorld(std::shared_ptr<runtime::Clock> clock);

  // ---- script (each device event moves the counter by one) ----
  void add_endpoint(Flow flow, EndpointInfo endpoint, CaptureScript script = {});
  void remove_endpoint(Flow flow, const std::string& id);
  // A property change: no device event.
  void rename_endpoint(Flow flow, const std::string& id, std::string name);
  void set_default_endpoint(Flow flow, std::optional<std::string> id);
  // Streams on the endpoint fail at their next call, without a device event.
  void fail_streams(Flow flow, const std::string& id);
  // Opens on the endpoint fail with this error (none: they succeed again).
  void refuse_opens(Flow flow, const std::string& id, std::optional<AudioError> error);
  void set_unreachable(std::optional<AudioError> error);
  // Streams of other programs on the endpoint: running, and paused (corked);
  // `program` names the running ones' program (empty: unnamed).
  void set_foreign_streams(Flow flow, const std::string& id, std::size_t running, std::size_t paused = 0,
                           const std::string& program = {});
  // New endpoints take the default role of their flow, as some servers do.
  void set_new_devices_become_default(bool on);

  // ---- streams of other programs ----
  // A capture of a render stream delivers the script's sound at the
  // stream's volume, as the server's does.
  void add_app_stream(AppStream stream, CaptureScript script = {});
  // The stream ends; its captures fail at their next call.
  void remove_app_stream(std::uint32_t id);
  // Volume changes of the stream fail while refused.
  void refuse_app_volume(std::uint32_t id, bool refused);

  // ---- inspection ----
  [[nodiscard]] std::vector<OpenAttempt> open_attempts() const;
  [[nodiscard]] std::size_t open_streams(Flow flow, const std::string& id) const;
  // Everything played into the render endpoint so far.
  [[nodiscard]] std::vector<float> played(const std::string& id) const;
  // Echo-cancellation references set on capture streams, in order.
  [[nodiscard]] std::vector<std::string> echo_references() const;
  [[nodiscard]] std::size_t create_virtual_mic_calls() const;
  [[nodiscard]] std::optional<AppStream> app_stream(std::uint32_t id) const;
  // Captures open on the stream now.
  [[nodiscard]] std::size_t app_captures(std::uint32_t id) const;

  // ---- DeviceWorld ----
  std::vector<EndpointInfo> endpoints(Flow flow) override;
  std::optional<EndpointInfo> default_endpoint(Flow flow) override;
  std::optional<EndpointInfo> endpoint(Flow flow, const std::string& id) override;
  std::expected<void, AudioError> reachable() override;
  std::vector<std::string> foreign_streams(Flow flow, const std::string& id) override;
  std::expected<std::unique_ptr<DeviceStream>, AudioError> open(Flow flow, const EndpointInfo& endpoint,
                                                                StreamRole role) override;
  std::vector<AppStream> app_streams(Flow flow) override;
  std::expected<void, AudioError> set_app_volume(const AppStream& stream, float volume) override;
  std::expected<std::unique_ptr<DeviceStream>, AudioError> open_app_capture(const AppStream& stream) override;
  std::expected<void, AudioError> create_virtual_mic() override;
  std::expected<void, AudioError> set_default(Flow flow, const std::string& id) override;
  std::shared_ptr<DeviceCounter> device_counter() override { return counter_; }
  std::shared_ptr<DeviceCounter> app_stream_counter() override { return app_counter_; }

  struct Device;
  class Stream;

 private:
  struct FlowState {
    std::vector<std::shared_ptr<Device>> devices;  // in server order
    std::optional<std::string> default_id;
  };
  FlowState& flow_state(Flow flow) { return flow == Flow::Render ? render_ : capture_; }
  const FlowState& flow_state(Flow flow) const { return flow == Flow::Render ? render_ : capture_; }
  std::shared_ptr<Device> find(Flow flow, const std::string& id) const;
  std::shared_ptr<Device> find_app(std::uint32_t id) const;
  void add_locked(Flow flow, EndpointInfo endpoint, CaptureScript script);

  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<DeviceCounter> counter_ = std::make_shared<DeviceCounter>(0);
  std::shared_ptr<DeviceCounter> app_counter_ = std::make_shared<DeviceCounter>(0);
  mutable std::mutex mutex_;  // guards every field below and every Device
  FlowState render_;
  FlowState capture_;
  std::vector<std::shared_ptr<Device>> apps_;  // streams of other programs, in server order
  std::optional<AudioError> unreachable_;
  bool new_devices_default_ = false;
  std::vector<OpenAttempt> attempts_;
  std::vector<std::string> echo_references_;
  std::size_t create_virtual_mic_calls_ = 0;
};

}  // namespace velm::platform
