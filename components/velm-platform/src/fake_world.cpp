/*
 * Simulates audio devices, other programs' streams and their failures in memory, with audio moving
 * on the injected clock. The world and its open Streams share Device records under one mutex_, so
 * removing or failing a device marks the record and a Stream notices at its next call. Rendered
 * audio goes through begin_write and commit_write, which also copies it to capture devices
 * monitoring that endpoint. Captured audio goes through next_packet and then release_packet. Only
 * wait drains render padding and makes packets available, so a worker that never waits sees no
 * progress. The helpers find, find_app and add_locked expect the caller to hold mutex_.
 */
#include "velm/velm-platform/fake_world.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>

#include "velm/velm-platform/endpoints.h"

namespace velm::platform {

// Held by shared_ptr so that a Stream can still read the record after the world has dropped it
// from its lists. Streams read script and app volume live, whereas they copy info when they open.
struct FakeDeviceWorld::Device {
  Flow flow = Flow::Render;
  EndpointInfo info;
  CaptureScript script;
  bool removed = false;
  std::uint64_t fail_epoch = 0;            // moved by fail_streams
  std::optional<AudioError> open_error;    // refuse_opens
  std::vector<std::string> foreign;        // running streams of other programs, by program
  std::size_t foreign_paused = 0;          // their paused (corked) streams
  std::size_t open_streams = 0;
  std::vector<float> played;               // render: everything written
  std::deque<float> monitor;               // capture monitoring a render endpoint: not yet read
  std::optional<AppStream> app;            // set for a stream of another program
  bool refuse_volume = false;              // refuse_app_volume
};

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(10);
constexpr float kRate = 48'000.0F;

AudioError device_lost() { return AudioError::device_unavailable("device lost"); }

}  // namespace

class FakeDeviceWorld::Stream final : public DeviceStream {
 public:
  // Runs with the world's lock already held by open or open_app_capture, which is why the count is
  // raised without locking. Members initialise in declaration order, so world_ and device_ must
  // stay declared ahead of the fields computed from them.
  Stream(std::shared_ptr<FakeDeviceWorld> world, std::shared_ptr<Device> device)
      : world_(std::move(world)), device_(std::move(device)), info_(device_->info),
        epoch_(device_->fail_epoch), next_tick_(world_->clock_->now() + kPeriod),
        buffer_(std::max(kRenderBufferFrames, device_->script.packet_frames)) {
    ++device_->open_streams;
  }
  ~Stream() override {
    // Unlike the constructor, this runs without the lock held by the world, so it takes it. The
    // guard ends before world_ is released, so the mutex outlives the unlock.
    const std::lock_guard lock(world_->mutex_);
    --device_->open_streams;
  }

  const EndpointInfo& endpoint() const override { return info_; }

  void wait(std::chrono::milliseconds timeout) override {
    runtime::Clock& clock = *world_->clock_;
    // Wakes at the next device period or at the timeout, whichever comes first. With a tick due in
    // 10 ms and a timeout of 4 ms it returns after 4 ms with nothing changed. The sleep comes
    // before the lock so other threads can use the world meanwhile.
    const auto until = std::min(next_tick_, clock.now() + timeout);
    clock.sleep_until(until);
    const std::lock_guard lock(world_->mutex_);
    // Catches up on every period that has passed. If next_tick_ is 10 ms and the clock reads 35
    // ms, the ticks at 10, 20 and 30 run, three packets become pending and next_tick_ ends at 40
    // ms.
    while (clock.now() >= next_tick_) {
      // Clamped because the count is unsigned: a period longer than the queued audio leaves zero,
      // not a huge number.
      padding_ -= std::min(padding_, kPeriodFrames);
      ++pending_packets_;
      next_tick_ += kPeriod;
    }
  }

  std::expected<std::size_t, AudioError> writable_frames() override {
    const std::lock_guard lock(world_->mutex_);
    if (lost()) return std::unexpected(device_lost());
    return kRenderBufferFrames - padding_;
  }

  std::expected<std::span<float>, AudioError> begin_write(std::size_t frames) override {
    const std::lock_guard lock(world_->mutex_);
    if (lost()) return std::unexpected(device_lost());
    // The span may be shorter than requested, so callers must use its size. Space already taken by
    // padding_ is not considered here; that is what writable_frames reports.
    return std::span<float>(buffer_).first(std::min(frames, buffer_.size()));
  }

  std::expected<void, AudioError> commit_write(std::size_t frames) override {
    const std::lock_guard lock(world_->mutex_);
    if (lost()) return std::unexpected(device_lost());
    // Takes the samples from the start of buffer_, where begin_write placed the caller's span. The
    // count must not exceed that span, as nothing checks it here.
    const std::span<const float> written(buffer_.data(), frames);
    device_->played.insert(device_->played.end(), written.begin(), written.end());
    for (const auto& capture : world_->capture_.devices) {
      // The copy is queued whether or not anyone is reading the monitoring device, so a capture
      // opened later first receives the older audio.
      if (capture->script.monitor_of == info_.id) capture->monitor.insert(capture->monitor.end(), written.begin(), written.end());
    }
    padding_ += frames;
    return {};
  }

  std::expected<std::optional<CapturePacket>, AudioError> next_packet() override {
    const std::lock_guard lock(world_->mutex_);
    if (lost()) return std::unexpected(device_lost());
    // An empty optional means no period has elapsed yet, which is different from the error for a
    // lost device.
    if (pending_packets_ == 0) return std::optional<CapturePacket>{};
    const CaptureScript& script = device_->script;
    const std::size_t frames = script.packet_frames;
    // A silent packet carries a null data pointer but still its frame count, so readers must test
    // the pointer. Otherwise data points into buffer_ and is overwritten by the following
    // next_packet.
    CapturePacket packet{.data = script.silent_flag ? nullptr : buffer_.data(), .frames = frames,
                         .timestamp_ns = static_cast<std::uint64_t>(
                             std::chrono::nanoseconds(world_->clock_->now().time_since_epoch()).count())};
    // Filling consumes monitor samples or advances the sine phase, so calling next_packet again
    // before release_packet gives new audio, not the same packet.
    if (!script.silent_flag) fill(script, std::span<float>(buffer_).first(frames));
    return packet;
  }

  std::expected<void, AudioError> release_packet() override {
    const std::lock_guard lock(world_->mutex_);
    if (lost()) return std::unexpected(device_lost());
    // Call once for each packet obtained; the count is unsigned and must be above zero here.
    --pending_packets_;
    return {};
  }

  // The scripted world has no thread of its own: its workers move the
  // audio on virtual time.
  bool attach(StreamClient&) override { return false; }

  std::expected<void, AudioError> status() override {
    const std::lock_guard lock(world_->mutex_);
    if (lost()) return std::unexpected(device_lost());
    return {};
  }

  std::expected<bool, AudioError> set_echo_reference(const std::string& render_id) override {
    const std::lock_guard lock(world_->mutex_);
    world_->echo_references_.push_back(render_id);
    return true;
  }

 private:
  // Compares with the epoch seen at open. A stream opened at epoch 0 is lost once fail_streams
  // moves the device to 1, while one opened afterwards stores 1 and works.
  bool lost() const { return device_->removed || device_->fail_epoch != epoch_; }

  void fill(const CaptureScript& script, std::span<float> out) {
    if (script.monitor_of) {
      for (float& sample : out) {
        // Missing audio becomes silence: with 3 samples queued and a packet of 480 frames, the
        // first 3 are real and the other 477 are zero.
        sample = device_->monitor.empty() ? 0.0F : device_->monitor.front();
        if (!device_->monitor.empty()) device_->monitor.pop_front();
      }
      return;
    }
    // Phase advance per sample. A 480 Hz tone at 48,000 samples per second moves 2π/100 each time,
    // so a cycle lasts 100 samples.
    const double step = 2.0 * std::numbers::pi * script.frequency / kRate;
    const float volume = device_->app ? device_->app->volume : 1.0F;  // captured after the stream's volume
    for (float& sample : out) {
      sample = volume * script.amplitude * static_cast<float>(std::sin(phase_));
      // phase_ carries over between packets so the tone has no jump at their borders, and wrapping
      // it keeps the value small enough to stay precise.
      phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
    }
  }

  std::shared_ptr<FakeDeviceWorld> world_;  // keeps the world (and its lock) alive
  std::shared_ptr<Device> device_;          // guarded by the world's lock
  EndpointInfo info_;                       // as it was at open
  std::uint64_t epoch_;                     // the device's fail epoch at open
  runtime::TimePoint next_tick_;            // next device period
  std::size_t padding_ = 0;                 // render: frames queued in the device buffer
  std::size_t pending_packets_ = 0;         // capture: periods not yet read
  std::vector<float> buffer_;               // write buffer or current packet
  double phase_ = 0.0;                      // capture sine phase
};

FakeDeviceWorld::FakeDeviceWorld(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

// Ids are looked up within one flow, and the earliest added device wins if an id occurs twice.
std::shared_ptr<FakeDeviceWorld::Device> FakeDeviceWorld::find(Flow flow, const std::string& id) const {
  const auto& devices = flow_state(flow).devices;
  const auto it = std::ranges::find_if(devices, [&](const auto& device) { return device->info.id == id; });
  return it == devices.end() ? nullptr : *it;
}

void FakeDeviceWorld::add_locked(Flow flow, EndpointInfo endpoint, CaptureScript script) {
  auto device = std::make_shared<Device>();
  device->flow = flow;
  device->info = std::move(endpoint);
  device->script = std::move(script);
  FlowState& state = flow_state(flow);
  // The first device of a flow becomes its default; later ones take the role only when
  // new_devices_default_ is set. The id is read here, before the record is moved into the list.
  if (new_devices_default_ || !state.default_id) state.default_id = device->info.id;
  state.devices.push_back(std::move(device));
  counter_->fetch_add(1);
}

void FakeDeviceWorld::add_endpoint(Flow flow, EndpointInfo endpoint, CaptureScript script) {
  const std::lock_guard lock(mutex_);
  add_locked(flow, std::move(endpoint), std::move(script));
}

void FakeDeviceWorld::remove_endpoint(Flow flow, const std::string& id) {
  const std::lock_guard lock(mutex_);
  FlowState& state = flow_state(flow);
  const auto device = find(flow, id);
  if (!device) return;
  // Marked before it leaves the list, because open Streams keep their own pointer and learn of the
  // removal only through this flag.
  device->removed = true;
  std::erase(state.devices, device);
  if (state.default_id == id) {
    // The role passes to the oldest remaining device. With A and B present and A the default,
    // removing A selects B, and removing B then leaves no default.
    state.default_id = state.devices.empty() ? std::nullopt : std::optional(state.devices.front()->info.id);
  }
  counter_->fetch_add(1);
}

void FakeDeviceWorld::rename_endpoint(Flow flow, const std::string& id, std::string name) {
  const std::lock_guard lock(mutex_);
  // counter_ stays unchanged, unlike for adding, removing or changing the default, so a reader
  // watching only that counter does not notice a new name.
  if (const auto device = find(flow, id)) device->info.name = std::move(name);
}

void FakeDeviceWorld::set_default_endpoint(Flow flow, std::optional<std::string> id) {
  const std::lock_guard lock(mutex_);
  // Accepts an id that no device has, unlike set_default; default_endpoint then reports no
  // default.
  flow_state(flow).default_id = std::move(id);
  counter_->fetch_add(1);
}

void FakeDeviceWorld::fail_streams(Flow flow, const std::string& id) {
  const std::lock_guard lock(mutex_);
  if (const auto device = find(flow, id)) ++device->fail_epoch;
}

void FakeDeviceWorld::refuse_opens(Flow flow, const std::string& id, std::optional<AudioError> error) {
  const std::lock_guard lock(mutex_);
  // Passing nullopt lifts the refusal. Streams that are already open carry on, since only open
  // reads this error.
  if (const auto device = find(flow, id)) device->open_error = std::move(error);
}

void FakeDeviceWorld::set_unreachable(std::optional<AudioError> error) {
  const std::lock_guard lock(mutex_);
  // Affects lookups, new opens and changes made through the device interface. Streams already open
  // do not check it and keep running.
  unreachable_ = std::move(error);
}

void FakeDeviceWorld::set_foreign_streams(Flow flow, const std::string& id, std::size_t running,
                                          std::size_t paused, const std::string& program) {
  const std::lock_guard lock(mutex_);
  if (const auto device = find(flow, id)) {
    // Replaces the earlier list with one entry per running stream, so running = 2 gives the same
    // program name twice.
    device->foreign.assign(running, program);
    device->foreign_paused = paused;
  }
}

void FakeDeviceWorld::set_new_devices_become_default(bool on) {
  const std::lock_guard lock(mutex_);
  new_devices_default_ = on;
}

std::shared_ptr<FakeDeviceWorld::Device> FakeDeviceWorld::find_app(std::uint32_t id) const {
  // Dereferencing app needs no check because apps_ is filled only by add_app_stream, which sets
  // it.
  const auto it = std::ranges::find_if(apps_, [&](const auto& device) { return device->app->id == id; });
  return it == apps_.end() ? nullptr : *it;
}

void FakeDeviceWorld::add_app_stream(AppStream stream, CaptureScript script) {
  const std::lock_guard lock(mutex_);
  auto device = std::make_shared<Device>();
  device->flow = Flow::Capture;
  // Stream id 7 gives the endpoint id "app:7". This must come before the move of stream below. The
  // record goes into apps_ and not into a flow's devices, so endpoints does not list it.
  device->info = {"app:" + std::to_string(stream.id), stream.app_name, std::nullopt};
  device->script = std::move(script);
  device->app = std::move(stream);
  apps_.push_back(std::move(device));
  app_counter_->fetch_add(1);
}

void FakeDeviceWorld::remove_app_stream(std::uint32_t id) {
  const std::lock_guard lock(mutex_);
  if (const auto device = find_app(id)) {
    // Ends captures of this program in the same way as a removed endpoint: their next call finds
    // the stream lost.
    device->removed = true;
    std::erase(apps_, device);
    app_counter_->fetch_add(1);
  }
}

void FakeDeviceWorld::refuse_app_volume(std::uint32_t id, bool refused) {
  const std::lock_guard lock(mutex_);
  if (const auto device = find_app(id)) device->refuse_volume = refused;
}

std::optional<AppStream> FakeDeviceWorld::app_stream(std::uint32_t id) const {
  const std::lock_guard lock(mutex_);
  const auto device = find_app(id);
  return device ? device->app : std::nullopt;
}

std::size_t FakeDeviceWorld::app_captures(std::uint32_t id) const {
  const std::lock_guard lock(mutex_);
  const auto device = find_app(id);
  return device ? device->open_streams : 0;
}

std::vector<AppStream> FakeDeviceWorld::app_streams(Flow flow) {
  const std::lock_guard lock(mutex_);
  std::vector<AppStream> out;
  if (unreachable_) return out;
  for (const auto& device : apps_) {
    if (device->app->flow == flow) out.push_back(*device->app);
  }
  return out;
}

std::expected<void, AudioError> FakeDeviceWorld::set_app_volume(const AppStream& stream, float volume) {
  const std::lock_guard lock(mutex_);
  if (unreachable_) return std::unexpected(*unreachable_);
  const auto device = find_app(stream.id);
  if (!device) return std::unexpected(AudioError::device_unavailable("the stream ended"));
  if (device->refuse_volume) return std::unexpected(AudioError::platform("setting an app's volume: refused", 0));
  // Takes effect in captures already open, as fill reads the volume for each packet. An amplitude
  // of 0.8 at volume 0.5 peaks at 0.4.
  device->app->volume = volume;
  app_counter_->fetch_add(1);
  return {};
}

std::expected<std::unique_ptr<DeviceStream>, AudioError> FakeDeviceWorld::open_app_capture(const AppStream& stream) {
  const std::lock_guard lock(mutex_);
  if (unreachable_) return std::unexpected(*unreachable_);
  const auto device = find_app(stream.id);
  // Only programs that play sound can be captured. These opens are not added to attempts_, which
  // records calls to open alone.
  if (!device || device->app->flow != Flow::Render) return std::unexpected(device_lost());
  return std::make_unique<Stream>(shared_from_this(), device);
}

std::vector<FakeDeviceWorld::OpenAttempt> FakeDeviceWorld::open_attempts() const {
  const std::lock_guard lock(mutex_);
  return attempts_;
}

std::size_t FakeDeviceWorld::open_streams(Flow flow, const std::string& id) const {
  const std::lock_guard lock(mutex_);
  const auto device = find(flow, id);
  return device ? device->open_streams : 0;
}

std::vector<float> FakeDeviceWorld::played(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  const auto device = find(Flow::Render, id);
  return device ? device->played : std::vector<float>{};
}

std::vector<std::string> FakeDeviceWorld::echo_references() const {
  const std::lock_guard lock(mutex_);
  return echo_references_;
}

std::size_t FakeDeviceWorld::create_virtual_mic_calls() const {
  const std::lock_guard lock(mutex_);
  return create_virtual_mic_calls_;
}

std::vector<EndpointInfo> FakeDeviceWorld::endpoints(Flow flow) {
  const std::lock_guard lock(mutex_);
  std::vector<EndpointInfo> out;
  if (unreachable_) return out;
  for (const auto& device : flow_state(flow).devices) out.push_back(device->info);
  return out;
}

std::optional<EndpointInfo> FakeDeviceWorld::default_endpoint(Flow flow) {
  const std::lock_guard lock(mutex_);
  const auto& id = flow_state(flow).default_id;
  if (unreachable_ || !id) return std::nullopt;
  const auto device = find(flow, *id);
  // The stored default id may name a device that does not exist, which counts as having no
  // default.
  return device ? std::optional(device->info) : std::nullopt;
}

std::optional<EndpointInfo> FakeDeviceWorld::endpoint(Flow flow, const std::string& id) {
  const std::lock_guard lock(mutex_);
  const auto device = unreachable_ ? nullptr : find(flow, id);
  return device ? std::optional(device->info) : std::nullopt;
}

std::expected<void, AudioError> FakeDeviceWorld::reachable() {
  const std::lock_guard lock(mutex_);
  if (unreachable_) return std::unexpected(*unreachable_);
  return {};
}

std::vector<std::string> FakeDeviceWorld::foreign_streams(Flow flow, const std::string& id) {
  const std::lock_guard lock(mutex_);
  const auto device = find(flow, id);
  return device ? device->foreign : std::vector<std::string>{};
}

std::expected<std::unique_ptr<DeviceStream>, AudioError> FakeDeviceWorld::open(Flow flow, const EndpointInfo& endpoint,
                                                                               StreamRole) {
  const std::lock_guard lock(mutex_);
  const auto device = find(flow, endpoint.id);
  // The first cause found is the one reported: an unreachable world, then a missing device, then a
  // scripted refusal.
  std::optional<AudioError> error = unreachable_;
  if (!error && !device) error = device_lost();
  if (!error && device->open_error) error = device->open_error;
  // Logged before returning on error, so failed attempts are kept too, with the clock time that
  // shows the spacing of retries.
  attempts_.push_back({flow, endpoint.id, clock_->now(), !error});
  if (error) return std::unexpected(*error);
  return std::make_unique<Stream>(shared_from_this(), device);
}

std::expected<void, AudioError> FakeDeviceWorld::create_virtual_mic() {
  const std::lock_guard lock(mutex_);
  // Counted before the reachability check, so failed calls are included.
  ++create_virtual_mic_calls_;
  if (unreachable_) return std::unexpected(*unreachable_);
  const std::string feed(kFeedSinkId);
  // Each half is looked up separately, so a repeated call adds nothing and a lone missing half is
  // replaced. add_locked is used because the lock is already held, and it may give the new device
  // the default role, which ensure_virtual_mic then reverses.
  if (!find(Flow::Render, feed)) add_locked(Flow::Render, {feed, std::string(kFeedName), std::nullopt}, {});
  if (!find(Flow::Capture, std::string(kMicSourceId))) {
    add_locked(Flow::Capture, {std::string(kMicSourceId), std::string(kMicName), std::nullopt},
               {.monitor_of = feed});
  }
  return {};
}

std::expected<void, AudioError> FakeDeviceWorld::set_default(Flow flow, const std::string& id) {
  const std::lock_guard lock(mutex_);
  if (unreachable_) return std::unexpected(*unreachable_);
  if (!find(flow, id)) return std::unexpected(AudioError::device_unavailable(id));
  flow_state(flow).default_id = id;
  counter_->fetch_add(1);
  return {};
}

}  // namespace velm::platform
