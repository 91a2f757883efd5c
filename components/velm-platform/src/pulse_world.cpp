/*
 * Talks to a PulseAudio server through one threaded mainloop: finds devices and app streams, opens
 * playback and capture streams, and makes the virtual microphone. Typically a call runs connect(),
 * takes the loop lock and sleeps in run_locked() until a callback on the loop thread signals.
 * Audio moves on that loop thread as well: on_data() serves an attached client directly, or else
 * wakes a worker that polls with wait(), writable_frames() and next_packet(). A lost connection is
 * replaced by the next call that connects, while a stream that ended stays ended and has to be
 * opened anew.
 */
#include "velm/velm-platform/pulse_world.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "velm/shared-types/log.h"
#include "velm/velm-audio/fake_backend.h"
#include "velm/velm-platform/device_backend.h"
#include "velm/velm-platform/endpoints.h"

namespace velm::platform {
namespace {

// The one sample rate of the streams opened here and of the virtual microphone's sink; the server
// resamples for a device that runs at another.
constexpr std::uint32_t kRate = 48'000;
// One millisecond of mono float audio: 48 samples of 4 bytes, so 192 bytes. Stereo takes twice
// that, which buffer_attr() adds for captures.
constexpr std::uint32_t kBytesPerMs = kRate / 1000 * sizeof(float);
// A wake-up of the loop thread costs far more than the audio it moves: a
// capture takes one pump tick per fragment.
constexpr std::uint32_t kCaptureFragmentMs = 20;
// PipeWire may leave a new stream waiting for good (a capture of an app
// stream that has no device yet, as just after a restart): the open gives
// up, and the worker tries again.
constexpr pa_usec_t kOpenTimeoutUs = 5 * PA_USEC_PER_SEC;

// The static makes the logger at first use, once even when threads race to it, and keeps it alive
// for the returned reference.
spdlog::logger& backend_log() {
  static const auto log = velm::log::logger("velm_platform::backend");
  return *log;
}

// Holds the mainloop lock for a scope. The library forbids taking it on the loop thread, which
// already holds it while callbacks run, so wake() and on_data() do without. It is recursive: a
// thread that has it may take it again.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The code is a PA_ERR value as pa_context_errno() gives it, not the negative return of a failed
// call. It is kept in the error beside the text.
AudioError pulse_error(std::string_view context, int code) {
  return AudioError::platform(fmt::format("{}: {}", context, pa_strerror(code)), code);
}

// From the device's form factor, else from its active port's type.
std::optional<bool> headphones_of(const pa_proplist* props, std::optional<std::uint32_t> port_type) {
  // A form factor decides alone: "speaker" gives false even when the active port is a headphone
  // jack.
  if (const char* form = pa_proplist_gets(props, PA_PROP_DEVICE_FORM_FACTOR)) {
    const std::string_view value(form);
    return value == "headphone" || value == "headset";
  }
  // No value means that the server did not say; false means that it named some other kind of
  // device.
  if (!port_type || *port_type == PA_DEVICE_PORT_TYPE_UNKNOWN) return std::nullopt;
  return *port_type == PA_DEVICE_PORT_TYPE_HEADPHONES || *port_type == PA_DEVICE_PORT_TYPE_HEADSET;
}

// Serves sinks and sources alike, since both structs use the same field names. The server's device
// name becomes the id, which the lookups by name and the stream connects hand back to it. A device
// without ports has a null active port, and then only the form factor can tell about headphones.
template <typename Info>
EndpointInfo endpoint_of(const Info& info) {
  std::optional<std::uint32_t> port_type;
  if (info.active_port != nullptr) port_type = info.active_port->type;
  return {info.name != nullptr ? info.name : "", info.description != nullptr ? info.description : "",
          headphones_of(info.proplist, port_type)};
}

// The role is tested first: a meeting capture also has the capture flow and would otherwise be
// reported as the microphone.
std::string_view open_context(Flow flow, StreamRole role) {
  if (role == StreamRole::MeetingCapture) return "opening the meeting capture";
  return flow == Flow::Capture ? "opening the microphone" : "opening the output";
}

// The stream's name on the server, as volume mixers show it. The switch has no default, so a
// compiler can warn about a role added later; the last return covers values outside the enum.
const char* stream_title(StreamRole role) {
  switch (role) {
    case StreamRole::Playback: return "Velmora listening";
    case StreamRole::Microphone: return "Velmora microphone";
    case StreamRole::VirtualMicFeed: return "Velmora voice";
    case StreamRole::MeetingCapture: return "Velmora meeting capture";
  }
  return "Velmora";
}

}  // namespace

class PulseWorld;

// One stream on the server. Callbacks run on the loop thread and only wake
// the worker; they are cleared under the loop lock before the stream goes.
class PulseStream final : public DeviceStream {
 public:
  // Takes over the reference that pa_stream_new() gave, which the destructor drops. The callbacks
  // are registered by open_locked() afterwards, as they need the finished object's address.
  PulseStream(std::shared_ptr<PulseWorld> world, pa_stream* stream, EndpointInfo info, Flow flow);
  ~PulseStream() override;

  const EndpointInfo& endpoint() const override { return info_; }
  void wait(std::chrono::milliseconds timeout) override;
  std::expected<std::size_t, AudioError> writable_frames() override;
  std::expected<std::span<float>, AudioError> begin_write(std::size_t frames) override;
  std::expected<void, AudioError> commit_write(std::size_t frames) override;
  std::expected<std::optional<CapturePacket>, AudioError> next_packet() override;
  std::expected<void, AudioError> release_packet() override;
  bool attach(StreamClient& client) override;
  std::expected<void, AudioError> status() override;
  // False without an error: these streams take no echo reference.
  std::expected<bool, AudioError> set_echo_reference(const std::string&) override { return false; }

  // Called on the loop thread; a state change also wakes an open waiting
  // on the loop.
  void wake(bool state_changed);
  // Called on the loop thread when the server has `bytes` of data or wants
  // them: the client moves them, else the worker is woken.
  void on_data(std::size_t bytes);

 private:
  // As with the other names ending in _locked, the caller must already hold the loop lock.
  [[nodiscard]] std::expected<void, AudioError> check_locked() const;
  // The packet points into mono_, so its samples last only until the next packet is mixed.
  CapturePacket mixed_down(const void* data, std::size_t bytes);

  std::shared_ptr<PulseWorld> world_;  // the loop and context outlive the stream
  pa_stream* stream_;                  // guarded by the loop lock
  EndpointInfo info_;
  Flow flow_;
  void* write_buffer_ = nullptr;       // from begin_write until commit_write
  StreamClient* client_ = nullptr;     // guarded by the loop lock; set once attached
  std::vector<float> mono_;            // capture: the mixed-down packet, sized once
  std::mutex wake_mutex_;              // guards pending_
  std::condition_variable woken_;
  bool pending_ = false;               // a callback fired since the last wait
};

// Must be owned by a shared_ptr, as pulse_world_new() does: open_locked() gives each stream a
// shared reference, so the loop is not freed under an open stream.
class PulseWorld final : public DeviceWorld, public std::enable_shared_from_this<PulseWorld> {
 public:
  explicit PulseWorld(PulseWorldOptions options) : options_(std::move(options)) {}
  ~PulseWorld() override;

  // Starts the loop and tries a first connection; its failure leaves the
  // world waiting for a server, which every later call tries again.
  std::expected<void, AudioError> start();
  // Set in start() before any stream exists and left alone until the destructor, so it is read
  // without the lock.
  pa_threaded_mainloop* loop() const { return loop_; }
  // The context's last error code, also once the context is gone.
  int last_error_locked() const { return context_ != nullptr ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED; }
  std::string server_description();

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

 private:
  // Opens a mono stream on the device; with `monitored`, a record stream
  // that hears only that sink input.
  std::expected<std::unique_ptr<DeviceStream>, AudioError> open_locked(Flow flow, const EndpointInfo& endpoint,
                                                                       StreamRole role,
                                                                       std::optional<std::uint32_t> monitored);
  // Connects (or reconnects) and, after a reconnection, puts the virtual
  // microphone back: the server forgot it when it went away.
  std::expected<void, AudioError> connect();
  // Waits until the new stream left its creating state, or a time limit
  // passed; false when it had not.
  bool wait_created_locked(pa_stream* stream);
  std::expected<void, AudioError> ensure_context_locked();
  void drop_context_locked();
  bool run_locked(pa_operation* operation);
  std::optional<EndpointInfo> endpoint_locked(Flow flow, const std::string& id);
  std::vector<EndpointInfo> endpoints_locked(Flow flow);
  std::expected<void, AudioError> load_module_locked(const char* name, const std::string& arguments);

  static void on_context_state(pa_context*, void* self);
  static void on_subscription(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self);

  PulseWorldOptions options_;
  // This class only ever adds to the two counters, so a holder sees a change by comparing with the
  // value it read before. The number itself says nothing about how many devices there are.
  std::shared_ptr<DeviceCounter> counter_ = std::make_shared<DeviceCounter>(0);
  std::shared_ptr<DeviceCounter> app_counter_ = std::make_shared<DeviceCounter>(0);
  pa_threaded_mainloop* loop_ = nullptr;
  // The fields below are guarded by the loop lock.
  pa_context* context_ = nullptr;
  bool context_unset_ = false;       // the context is new: no one subscribed to its events yet
  bool virtual_mic_wanted_ = false;  // asked for once: made whenever a server (again) answers
};

// ---- stream ----

PulseStream::PulseStream(std::shared_ptr<PulseWorld> world, pa_stream* stream, EndpointInfo info, Flow flow)
    : world_(std::move(world)), stream_(stream), info_(std::move(info)), flow_(flow),
      mono_(flow == Flow::Capture ? kRate : 0) {}

// Also runs while open_locked() holds the lock and gives up a half-made stream, which works
// because the lock is recursive. The callbacks are cleared first, so that neither the loop thread
// nor the disconnect's own state change calls into an object that is going away.
PulseStream::~PulseStream() {
  const LoopLock lock(world_->loop());
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  // A stream that failed or ended has nothing left to disconnect, but its reference must be
  // dropped all the same. One still being created, as after a timeout, counts as good and is
  // disconnected.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void PulseStream::wake(bool state_changed) {
  {
    // Setting the flag under the mutex keeps a wait() that is between its test and its sleep from
    // missing it. Several calls before one wait() merge into a single wake-up.
    const std::lock_guard lock(wake_mutex_);
    pending_ = true;
  }
  woken_.notify_one();
  // wait_created_locked() sleeps on the loop's own condition, which woken_ does not reach.
  if (state_changed) pa_threaded_mainloop_signal(world_->loop(), 0);
}

// Returns alike after a callback and after the timeout, so the worker must ask the stream what
// there is to do. It takes only wake_mutex_: with the loop lock held, the loop thread could not
// run the callback that ends the wait.
void PulseStream::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wake_mutex_);
  woken_.wait_for(lock, timeout, [&] { return pending_; });
  // Cleared under the mutex; a callback that fires after this makes the next wait() return at
  // once.
  pending_ = false;
}

// Switches from polling to direct calls. The client is a bare pointer that nothing here resets, so
// it must outlive the stream. Its first call may come from the attaching thread, inside attach();
// later ones come from the loop thread, where it must not call stream methods that take the loop
// lock.
bool PulseStream::attach(StreamClient& client) {
  const LoopLock lock(world_->loop());
  client_ = &client;
  // A request the server made before is not made again.
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
    // Both size calls return the largest size_t on an error, which on_data() ignores like a size
    // of zero.
    on_data(flow_ == Flow::Render ? pa_stream_writable_size(stream_) : pa_stream_readable_size(stream_));
  }
  return true;
}

// With a client attached, data no longer wakes wait(), but a state change still does; this call
// then tells the worker whether the stream ended.
std::expected<void, AudioError> PulseStream::status() {
  const LoopLock lock(world_->loop());
  return check_locked();
}

// Every library call here costs a system call (its fork check), at each
// packet: the server's own byte count bounds the work, so no last peek finds
// the queue empty.
void PulseStream::on_data(std::size_t bytes) {
  // The byte count is not kept for the worker, who asks for it again through writable_frames() or
  // meets the data in next_packet().
  if (client_ == nullptr) return wake(false);
  if (bytes == 0 || bytes == static_cast<std::size_t>(-1)) return;
  if (flow_ == Flow::Render) {
    void* data = nullptr;
    // The library may grant less than was asked and stores the real size in bytes, so the client
    // fills and the write sends only that much.
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0) return;
    // The client must fill the whole span, since all of it is sent, including samples it left
    // untouched.
    client_->on_fill(std::span<float>(static_cast<float*>(data), bytes / sizeof(float)));
    // Rounded down to whole mono frames, as the library refuses part of one: 1,923 bytes would go
    // out as 480 samples, 1,920 bytes. No free callback is given because the buffer is the
    // library's own.
    pa_stream_write(stream_, data, bytes / sizeof(float) * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    return;
  }
  // One fragment per round: 15,360 bytes queued as two fragments of 7,680 take two peeks and two
  // drops.
  for (std::size_t left = bytes; left > 0;) {
    const void* data = nullptr;
    std::size_t got = 0;
    // A size of zero means an empty queue, with nothing to drop. A gap in the recording has null
    // data but a size: it goes to the client as a packet without samples and is dropped like any
    // other.
    if (pa_stream_peek(stream_, &data, &got) < 0 || got == 0) return;
    client_->on_packet(mixed_down(data, got));
    // Comes after the mixing, because the peeked memory is no longer valid once dropped. Without
    // the drop the next peek would return the same fragment.
    pa_stream_drop(stream_);
    // The min keeps the unsigned count from wrapping round when the last fragment is larger than
    // what was left of the announced bytes.
    left -= std::min(left, got);
  }
}

std::expected<void, AudioError> PulseStream::check_locked() const {
  // Anything but ready is an error, a stream still being created included; open_locked() therefore
  // hands out only ready ones.
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
  return std::unexpected(pulse_error("the stream ended", world_->last_error_locked()));
}

std::expected<std::size_t, AudioError> PulseStream::writable_frames() {
  const LoopLock lock(world_->loop());
  if (auto good = check_locked(); !good) return std::unexpected(good.error());
  const std::size_t bytes = pa_stream_writable_size(stream_);
  // Tested before the division, which would turn the error value into a huge count of free frames.
  if (bytes == static_cast<std::size_t>(-1)) return std::unexpected(pulse_error("writing", world_->last_error_locked()));
  // Playback is mono, so a frame is one float: 3,840 bytes are 960 frames, or 20 ms.
  return bytes / sizeof(float);
}

// The span is the library's memory and may be shorter than asked. Fill it and pass commit_write()
// no more frames than it holds.
std::expected<std::span<float>, AudioError> PulseStream::begin_write(std::size_t frames) {
  const LoopLock lock(world_->loop());
  if (auto good = check_locked(); !good) return std::unexpected(good.error());
  std::size_t bytes = frames * sizeof(float);
  if (pa_stream_begin_write(stream_, &write_buffer_, &bytes) < 0) {
    return std::unexpected(pulse_error("writing", world_->last_error_locked()));
  }
  return std::span<float>(static_cast<float*>(write_buffer_), bytes / sizeof(float));
}

std::expected<void, AudioError> PulseStream::commit_write(std::size_t frames) {
  const LoopLock lock(world_->loop());
  // Taken out before the checks, so that a failed commit leaves no stale pointer behind either.
  void* buffer = std::exchange(write_buffer_, nullptr);
  if (auto good = check_locked(); !good) return std::unexpected(good.error());
  if (pa_stream_write(stream_, buffer, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    return std::unexpected(pulse_error("writing", world_->last_error_locked()));
  }
  return {};
}

// Leaves the packet at the head of the queue, so until release_packet() another call returns the
// same one. An empty optional means that nothing is queued and needs no release; a packet with
// null data is a gap and does need one.
std::expected<std::optional<CapturePacket>, AudioError> PulseStream::next_packet() {
  const LoopLock lock(world_->loop());
  if (auto good = check_locked(); !good) return std::unexpected(good.error());
  const void* data = nullptr;
  std::size_t bytes = 0;
  if (pa_stream_peek(stream_, &data, &bytes) < 0) {
    return std::unexpected(pulse_error("reading", world_->last_error_locked()));
  }
  if (bytes == 0) return std::optional<CapturePacket>{};
  return mixed_down(data, bytes);
}

// Each server mixes stereo down in its own way (PipeWire's is 3 dB above
// PulseAudio's): captures take both channels and mix them here, so that the
// level is the device's whatever the server.
CapturePacket PulseStream::mixed_down(const void* data, std::size_t bytes) {
  // A stereo frame is two floats, so a 7,680-byte fragment gives 960 frames, or 20 ms. A packet
  // longer than mono_, which holds one second, is cut to 48,000 frames.
  const std::size_t frames = std::min(bytes / (2 * sizeof(float)), mono_.size());
  // A gap keeps its length though it has no samples, so the receiver can still account for the
  // time.
  if (data == nullptr) return CapturePacket{.data = nullptr, .frames = frames, .timestamp_ns = 0};
  const auto* interleaved = static_cast<const float*>(data);
  // The average cannot exceed the louder channel: 1.0 and 1.0 give 1.0, while 1.0 and 0.0 give
  // 0.5.
  for (std::size_t i = 0; i < frames; ++i) mono_[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5F;
  return CapturePacket{.data = mono_.data(), .frames = frames, .timestamp_ns = 0};
}

// Call it once for each packet that next_packet() returned; the library refuses a drop without a
// peek before it.
std::expected<void, AudioError> PulseStream::release_packet() {
  const LoopLock lock(world_->loop());
  if (auto good = check_locked(); !good) return std::unexpected(good.error());
  if (pa_stream_drop(stream_) < 0) return std::unexpected(pulse_error("reading", world_->last_error_locked()));
  return {};
}

// ---- world ----

PulseWorld::~PulseWorld() {
  // Without a loop, because start() failed or never ran, there is no context to drop either.
  if (loop_ == nullptr) return;
  {
    // The block ends the lock before the stop, which joins the loop thread: that thread needs the
    // lock to finish, so holding it here would hang.
    const LoopLock lock(loop_);
    drop_context_locked();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::expected<void, AudioError> PulseWorld::start() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return std::unexpected(AudioError::platform("creating the sound server loop", 0));
  pa_threaded_mainloop_set_name(loop_, "velm-audio-devices");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    // Tells the destructor that the loop is already freed.
    loop_ = nullptr;
    return std::unexpected(AudioError::platform("starting the sound server loop", 0));
  }
  if (auto connected = reachable(); !connected) {
    velm::log::warn(backend_log(), "no sound server yet", velm::log::kv("error", connected.error()));
    return {};
  }
  velm::log::info(backend_log(), "sound server connected", velm::log::kv("server", server_description()));
  return {};
}

// Whatever failed on the way, the user's answer is the same: start a server.
std::expected<void, AudioError> PulseWorld::reachable() {
  auto connected = connect();
  if (connected) return {};
  return std::unexpected(AudioError::no_sound_server(std::move(connected.error().text)));
}

// Only a signal: it wakes every thread waiting on the loop, and each reads the state it cares
// about again under the lock.
void PulseWorld::on_context_state(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseWorld*>(self)->loop_, 0);
}

void PulseWorld::on_subscription(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
  // The event packs the kind of object and what happened to it into one value, so each part is
  // masked out.
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Volume and property changes arrive as "change" events of the device and
  // must not make every worker look its device up again.
  const bool device_event = (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
                            type != PA_SUBSCRIPTION_EVENT_CHANGE;
  auto* world = static_cast<PulseWorld*>(self);
  // A server event counts whatever its type, since a new default device is announced that way.
  if (device_event || facility == PA_SUBSCRIPTION_EVENT_SERVER) world->counter_->fetch_add(1);
  // Here change events count too, because pausing or moving a stream arrives as one. So a volume
  // set through set_app_volume() and the streams of this process also raise the counter.
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
    world->app_counter_->fetch_add(1);
  }
}

// The callbacks are cleared first, so the disconnect does not report its own state change. Streams
// made on this context end with it. The null left behind is what threads waiting in run_locked()
// and ensure_context_locked() look for.
void PulseWorld::drop_context_locked() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

// Several threads can be in here together, because waiting lets go of the lock: one makes the
// context, and the others find it connecting and join the loop below. Returns without an error
// only when the context is ready.
std::expected<void, AudioError> PulseWorld::ensure_context_locked() {
  // A failed or ended context cannot be connected again, so a new one takes its place.
  if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context_locked();
  if (context_ == nullptr) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options_.app_name.c_str());
    if (context_ == nullptr) return std::unexpected(AudioError::platform("creating the sound server context", 0));
    context_unset_ = true;
    pa_context_set_state_callback(context_, &PulseWorld::on_context_state, this);
    const char* server = options_.server ? options_.server->c_str() : nullptr;
    // The flag keeps the library from starting a server by itself. A null server name leaves the
    // choice to the library's default.
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // Read before the drop, which gives up the context that holds the code.
      const int code = pa_context_errno(context_);
      drop_context_locked();
      return std::unexpected(pulse_error("connecting to the sound server", code));
    }
  }
  for (;;) {
    // Another thread may have dropped or replaced the context while this one slept, so the field
    // is read anew each round.
    if (context_ == nullptr) return std::unexpected(AudioError::platform("the sound server went away", 0));
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      const int code = pa_context_errno(context_);
      drop_context_locked();
      return std::unexpected(pulse_error("connecting to the sound server", code));
    }
    pa_threaded_mainloop_wait(loop_);
  }
  return {};
}

std::expected<void, AudioError> PulseWorld::connect() {
  bool reconnected = false;
  {
    const LoopLock lock(loop_);
    if (auto ready = ensure_context_locked(); !ready) return ready;
    // Callers that waited for the same connection together set it up once.
    if (std::exchange(context_unset_, false)) {
      pa_context_set_subscribe_callback(context_, &PulseWorld::on_subscription, this);
      const auto mask = static_cast<pa_subscription_mask_t>(
          PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
          PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
      // The answer is not awaited. Dropping the reference does not cancel the request.
      if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(op);
      // Whatever the devices were, they may be others now.
      counter_->fetch_add(1);
      app_counter_->fetch_add(1);
      // Also true at a first connection when the microphone was asked for before any server
      // answered.
      reconnected = virtual_mic_wanted_;
    }
  }
  if (reconnected) {
    // Runs with the lock released. The new-context flag is already cleared, so a connect() made on
    // the way does not restore again unless the context was replaced once more. A failure is only
    // logged, because devices can be used without the microphone.
    if (auto restored = ensure_virtual_mic(*this); !restored) {
      velm::log::warn(backend_log(), "virtual microphone not restored", velm::log::kv("error", restored.error()));
    }
  }
  return {};
}

// Takes over the operation's reference and waits for its end. True means that the server answered,
// not that it agreed: a lookup of an unknown name also ends as done, so callers must check what
// their callback stored. A null operation, which the library returns when it cannot send the
// request, gives false.
bool PulseWorld::run_locked(pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      // Without the cancel a late callback could write into the caller's struct after it has left
      // the stack.
      pa_operation_cancel(operation);
      break;
    }
    // Sleeps with the lock released. A signal may be meant for another waiter, so the loop tests
    // its own operation again.
    pa_threaded_mainloop_wait(loop_);
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

namespace {

// Collects device infos; every callback wakes the waiting caller.
struct Collected {
  // The callbacks get a single data pointer, so each of these structs carries the loop to signal
  // beside its results.
  pa_threaded_mainloop* loop;
  std::vector<EndpointInfo> endpoints;
  // A monitor is the source that records what a sink plays. Lists leave it out, while a lookup by
  // name may find it.
  bool skip_monitors = false;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* collected = static_cast<Collected*>(data);
  // eol is zero for an entry, positive at the end of the list and negative on failure; the last
  // two bring no entry.
  if (eol == 0 && info != nullptr) collected->endpoints.push_back(endpoint_of(*info));
  pa_threaded_mainloop_signal(collected->loop, 0);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* collected = static_cast<Collected*>(data);
  // A source that monitors no sink has the invalid index here.
  const bool skipped = collected->skip_monitors && info != nullptr && info->monitor_of_sink != PA_INVALID_INDEX;
  if (eol == 0 && info != nullptr && !skipped) collected->endpoints.push_back(endpoint_of(*info));
  pa_threaded_mainloop_signal(collected->loop, 0);
}

struct ServerInfo {
  pa_threaded_mainloop* loop;
  std::string default_sink;
  std::string default_source;
  std::string description;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* server = static_cast<ServerInfo*>(data);
  if (info != nullptr) {
    // Copied into strings, because the library's data lasts only for the callback.
    server->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    server->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
    server->description = fmt::format("{} {}", info->server_name != nullptr ? info->server_name : "?",
                                      info->server_version != nullptr ? info->server_version : "?");
  }
  pa_threaded_mainloop_signal(server->loop, 0);
}

// The programs of the running (not paused) streams on one device that
// belong to another process.
struct ForeignStreams {
  pa_threaded_mainloop* loop;
  std::uint32_t device;
  std::vector<std::string> programs;
};

bool foreign(const pa_proplist* props) {
  const char* pid = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  // The property is text, so the comparison is made as text. A stream that gives no process id
  // counts as foreign.
  return pid == nullptr || std::to_string(::getpid()) != pid;
}

// The name the stream's program gives, else its executable's, else empty.
std::string program_of(const pa_proplist* props) {
  for (const char* key : {PA_PROP_APPLICATION_NAME, PA_PROP_APPLICATION_PROCESS_BINARY}) {
    // An empty application name is passed over for the executable's name.
    if (const char* value = pa_proplist_gets(props, key); value != nullptr && *value != '\0') return value;
  }
  return {};
}

void add_foreign(ForeignStreams& found, std::uint32_t device, int corked, const pa_proplist* props) {
  // One entry per stream: a program with two running streams appears twice, and one without a name
  // as an empty string.
  if (device == found.device && corked == 0 && foreign(props)) found.programs.push_back(program_of(props));
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* found = static_cast<ForeignStreams*>(data);
  if (eol == 0 && info != nullptr) add_foreign(*found, info->sink, info->corked, info->proplist);
  pa_threaded_mainloop_signal(found->loop, 0);
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* found = static_cast<ForeignStreams*>(data);
  if (eol == 0 && info != nullptr) add_foreign(*found, info->source, info->corked, info->proplist);
  pa_threaded_mainloop_signal(found->loop, 0);
}

struct DeviceIndex {
  pa_threaded_mainloop* loop;
  // Stays invalid when no device has the name, which foreign_streams() tests after the lookup.
  std::uint32_t index = PA_INVALID_INDEX;
};

void on_sink_index(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* found = static_cast<DeviceIndex*>(data);
  if (eol == 0 && info != nullptr) found->index = info->index;
  pa_threaded_mainloop_signal(found->loop, 0);
}

void on_source_index(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* found = static_cast<DeviceIndex*>(data);
  if (eol == 0 && info != nullptr) found->index = info->index;
  pa_threaded_mainloop_signal(found->loop, 0);
}

struct Outcome {
  pa_threaded_mainloop* loop;
  bool ok = false;
  // Set only by on_module_loaded(); plain requests leave it invalid and report through ok.
  std::uint32_t index = PA_INVALID_INDEX;
};

void on_success(pa_context*, int success, void* data) {
  auto* outcome = static_cast<Outcome*>(data);
  outcome->ok = success != 0;
  pa_threaded_mainloop_signal(outcome->loop, 0);
}

void on_module_loaded(pa_context*, std::uint32_t index, void* data) {
  auto* outcome = static_cast<Outcome*>(data);
  outcome->index = index;
  // A failed load has no success flag of its own but comes as the invalid index.
  outcome->ok = index != PA_INVALID_INDEX;
  pa_threaded_mainloop_signal(outcome->loop, 0);
}

// The pointer is the stream that open_locked() registered. Its destructor clears the callbacks
// under the loop lock, so it exists whenever one of these two runs.
void on_stream_state(pa_stream*, void* data) { static_cast<PulseStream*>(data)->wake(true); }
void on_stream_data(pa_stream*, std::size_t bytes, void* data) { static_cast<PulseStream*>(data)->on_data(bytes); }

// With latency adjustment the server leaves the device (tlength - 2 x
// minreq) / 2 of a playback stream's tlength, at least its minimum (half a
// millisecond), and asks for minreq while the rest is queued. The virtual
// microphone's feed keeps 10 ms requests at the minimum: the meeting hears a
// voice about 15 ms after it comes. The listening output shares its device
// with the meeting app, and every monitor of a device at the minimum (our
// meeting capture among them) gets a packet per half millisecond: it leaves
// the device 10 ms and is asked for 20 ms at a time. Captures are stereo.
pa_buffer_attr buffer_attr(Flow flow, StreamRole role) {
  // The protocol's value for "use your default"; fields not set below, such as maxlength, keep it.
  constexpr auto kServerChoice = static_cast<std::uint32_t>(-1);
  pa_buffer_attr attr{kServerChoice, kServerChoice, kServerChoice, kServerChoice, kServerChoice};
  if (flow == Flow::Capture) {
    // 20 x 192 x 2 = 7,680 bytes, which is 20 ms of stereo.
    attr.fragsize = kCaptureFragmentMs * kBytesPerMs * 2;
    return attr;
  }
  const bool feed = role == StreamRole::VirtualMicFeed;
  const std::uint32_t request_ms = feed ? 10 : 20;
  const std::uint32_t device_ms = feed ? 0 : 10;
  // The feed gets 2 x 10 x 192 = 3,840 bytes, or 20 ms, which leaves the device (20 - 2 x 10) / 2
  // = 0 and so its minimum. Other playback gets 2 x 30 x 192 = 11,520 bytes, or 60 ms, which
  // leaves (60 - 2 x 20) / 2 = 10 ms.
  attr.tlength = 2 * (request_ms + device_ms) * kBytesPerMs;
  attr.minreq = request_ms * kBytesPerMs;
  return attr;
}

}  // namespace

std::vector<EndpointInfo> PulseWorld::endpoints_locked(Flow flow) {
  // Monitors are skipped, or each output would show up among the microphones.
  Collected collected{loop_, {}, true};
  pa_operation* op = flow == Flow::Render ? pa_context_get_sink_info_list(context_, on_sink_info, &collected)
                                          : pa_context_get_source_info_list(context_, on_source_info, &collected);
  // A list that broke off is dropped whole, so an empty result can mean a failure as well as no
  // devices.
  if (!run_locked(op)) return {};
  return std::move(collected.endpoints);
}

std::optional<EndpointInfo> PulseWorld::endpoint_locked(Flow flow, const std::string& id) {
  // Monitors are let through, since the caller names the one device it wants.
  Collected collected{loop_, {}, false};
  pa_operation* op = flow == Flow::Render
                         ? pa_context_get_sink_info_by_name(context_, id.c_str(), on_sink_info, &collected)
                         : pa_context_get_source_info_by_name(context_, id.c_str(), on_source_info, &collected);
  // An unknown name is answered too, but without an entry, so both conditions are needed.
  if (!run_locked(op) || collected.endpoints.empty()) return std::nullopt;
  return std::move(collected.endpoints.front());
}

std::vector<EndpointInfo> PulseWorld::endpoints(Flow flow) {
  if (!connect()) return {};
  const LoopLock lock(loop_);
  // connect() released the lock when it returned, and another thread may have dropped the context
  // since. The calls below make the same test for this reason.
  return context_ != nullptr ? endpoints_locked(flow) : std::vector<EndpointInfo>{};
}

std::optional<EndpointInfo> PulseWorld::endpoint(Flow flow, const std::string& id) {
  if (!connect()) return std::nullopt;
  const LoopLock lock(loop_);
  return context_ != nullptr ? endpoint_locked(flow, id) : std::nullopt;
}

std::optional<EndpointInfo> PulseWorld::default_endpoint(Flow flow) {
  if (!connect()) return std::nullopt;
  const LoopLock lock(loop_);
  if (context_ == nullptr) return std::nullopt;
  ServerInfo server{loop_, {}, {}, {}};
  if (!run_locked(pa_context_get_server_info(context_, on_server_info, &server))) return std::nullopt;
  const std::string& id = flow == Flow::Render ? server.default_sink : server.default_source;
  // The server may have no default device, and then gives an empty name.
  if (id.empty()) return std::nullopt;
  // The server info holds only the name, so the details take a second request; the result is empty
  // if the device vanished in between.
  return endpoint_locked(flow, id);
}

std::string PulseWorld::server_description() {
  // Does not connect by itself: without a context the answer is "unknown".
  const LoopLock lock(loop_);
  ServerInfo server{loop_, {}, {}, {}};
  if (context_ == nullptr || !run_locked(pa_context_get_server_info(context_, on_server_info, &server))) return "unknown";
  return server.description;
}

std::vector<std::string> PulseWorld::foreign_streams(Flow flow, const std::string& id) {
  if (!connect()) return {};
  const LoopLock lock(loop_);
  if (context_ == nullptr) return {};
  // Streams refer to their device by index, so the id is turned into one before the streams are
  // listed.
  DeviceIndex device{loop_};
  pa_operation* lookup = flow == Flow::Render
                             ? pa_context_get_sink_info_by_name(context_, id.c_str(), on_sink_index, &device)
                             : pa_context_get_source_info_by_name(context_, id.c_str(), on_source_index, &device);
  if (!run_locked(lookup) || device.index == PA_INVALID_INDEX) return {};
  ForeignStreams found{loop_, device.index, {}};
  pa_operation* list = flow == Flow::Render ? pa_context_get_sink_input_info_list(context_, on_sink_input, &found)
                                            : pa_context_get_source_output_info_list(context_, on_source_output, &found);
  // The list may be empty because nothing else uses the device, because the device is not there,
  // or because the server did not answer.
  return run_locked(list) ? std::move(found.programs) : std::vector<std::string>{};
}

std::expected<void, AudioError> PulseWorld::set_default(Flow flow, const std::string& id) {
  if (auto ready = connect(); !ready) return ready;
  const LoopLock lock(loop_);
  if (context_ == nullptr) return std::unexpected(AudioError::platform("the sound server went away", 0));
  Outcome outcome{loop_};
  pa_operation* op = flow == Flow::Render ? pa_context_set_default_sink(context_, id.c_str(), on_success, &outcome)
                                          : pa_context_set_default_source(context_, id.c_str(), on_success, &outcome);
  if (!run_locked(op) || !outcome.ok) {
    return std::unexpected(pulse_error("setting the default device", pa_context_errno(context_)));
  }
  return {};
}

std::expected<std::unique_ptr<DeviceStream>, AudioError> PulseWorld::open(Flow flow, const EndpointInfo& endpoint,
                                                                         StreamRole role) {
  if (auto ready = connect(); !ready) return std::unexpected(ready.error());
  const LoopLock lock(loop_);
  return open_locked(flow, endpoint, role, std::nullopt);
}

namespace {

// The mainloop's wait has no time limit of its own, so a timer event sets this flag and signals.
struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
  auto* deadline = static_cast<Deadline*>(data);
  deadline->passed = true;
  pa_threaded_mainloop_signal(deadline->loop, 0);
}

}  // namespace

// True says only that the creation ended, not that it succeeded: a failed stream gives true as
// well, and open_locked() then looks for the ready state.
bool PulseWorld::wait_created_locked(pa_stream* stream) {
  Deadline deadline{loop_};
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kOpenTimeoutUs, on_deadline, &deadline);
  while (pa_stream_get_state(stream) == PA_STREAM_CREATING && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  // Freed before returning because it points at the deadline on this stack frame.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return pa_stream_get_state(stream) != PA_STREAM_CREATING;
}

std::expected<std::unique_ptr<DeviceStream>, AudioError> PulseWorld::open_locked(
    Flow flow, const EndpointInfo& endpoint, StreamRole role, std::optional<std::uint32_t> monitored) {
  const std::string_view step = open_context(flow, role);
  if (context_ == nullptr) return std::unexpected(pulse_error(step, PA_ERR_CONNECTIONTERMINATED));
  // Captures take two channels for mixed_down(); playback is mono, which the frame counts of the
  // write methods rely on.
  const bool stereo = flow == Flow::Capture;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<std::uint8_t>(stereo ? 2 : 1)};
  pa_channel_map map;
  if (stereo) {
    pa_channel_map_init_stereo(&map);
  } else {
    pa_channel_map_init_mono(&map);
  }
  pa_stream* raw = pa_stream_new(context_, stream_title(role), &spec, &map);
  if (raw == nullptr) return std::unexpected(pulse_error(step, last_error_locked()));
  // From here on the object owns raw, so each error return below disconnects and releases it
  // through the destructor.
  auto stream = std::make_unique<PulseStream>(shared_from_this(), raw, endpoint, flow);
  // Registered before the connect so that no state change is missed. The address stays the same
  // when the unique_ptr moves to the caller.
  pa_stream_set_state_callback(raw, on_stream_state, stream.get());
  // Bound to its device: when the device goes, the stream fails and the
  // worker decides where to go, instead of the server moving the translated
  // voice onto the user's speakers.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  int connected = 0;
  if (flow == Flow::Render) {
    pa_stream_set_write_callback(raw, on_stream_data, stream.get());
    const pa_buffer_attr attr = buffer_attr(flow, role);
    connected = pa_stream_connect_playback(raw, endpoint.id.c_str(), &attr, flags, nullptr, nullptr);
  } else {
    pa_stream_set_read_callback(raw, on_stream_data, stream.get());
    // The library accepts this only on a stream that is not connected yet. If it fails, the
    // connect is skipped and the error return at the end reports it.
    if (monitored) connected = pa_stream_set_monitor_stream(raw, *monitored);
    const pa_buffer_attr attr = buffer_attr(flow, role);
    if (connected == 0) connected = pa_stream_connect_record(raw, endpoint.id.c_str(), &attr, flags);
  }
  // On the timeout the stream is dropped and the caller gets "unavailable" and not a library
  // error, as the server reported none.
  if (connected == 0 && !wait_created_locked(raw)) {
    return std::unexpected(AudioError::device_unavailable(fmt::format("{} did not finish in time", step)));
  }
  if (connected == 0 && pa_stream_get_state(raw) == PA_STREAM_READY) return stream;
  const int code = last_error_locked();
  // Holds for each capture, the meeting capture included, since both need the right to record.
  if (flow == Flow::Capture && code == PA_ERR_ACCESS) return std::unexpected(AudioError::permission_denied(PermissionKind::microphone));
  return std::unexpected(pulse_error(step, code));
}

namespace {

// Collects the streams of other programs.
struct AppStreams {
  pa_threaded_mainloop* loop;
  std::vector<AppStream> streams{};
};

// Zero stands for unknown: the property is missing or does not start with a number.
std::uint32_t process_id(const pa_proplist* props) {
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  std::uint32_t pid = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), pid);
  return pid;
}

// Unlike add_foreign() it keeps paused streams and marks them inactive. Streams of this process
// are left out, while those with an unknown process id are kept with a pid of 0.
template <typename Info>
void collect_app_stream(AppStreams& collected, const Info& info, Flow flow, std::uint32_t device,
                        const pa_cvolume* volume) {
  const std::uint32_t pid = process_id(info.proplist);
  if (pid == static_cast<std::uint32_t>(::getpid())) return;
  const char* binary = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  const char* name = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME);
  AppStream stream{.id = info.index, .flow = flow, .pid = pid, .device = device,
                   .binary = binary != nullptr ? binary : "", .app_name = name != nullptr ? name : "",
                   .active = info.corked == 0};
  if (volume != nullptr && volume->channels > 0) {
    // The channels are averaged and taken from the server's cubic scale to a linear factor:
    // 32,768, half of the normal 65,536, becomes 0.5 x 0.5 x 0.5 = 0.125.
    stream.volume = static_cast<float>(pa_sw_volume_to_linear(pa_cvolume_avg(volume)));
    stream.channels = volume->channels;
  }
  collected.streams.push_back(std::move(stream));
}

void on_app_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* collected = static_cast<AppStreams*>(data);
  if (eol == 0 && info != nullptr) {
    // Not every stream has a volume; without one the struct's own defaults for volume and channels
    // stay, as they do for captures.
    collect_app_stream(*collected, *info, Flow::Render, info->sink, info->has_volume != 0 ? &info->volume : nullptr);
  }
  pa_threaded_mainloop_signal(collected->loop, 0);
}

void on_app_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* collected = static_cast<AppStreams*>(data);
  if (eol == 0 && info != nullptr) collect_app_stream(*collected, *info, Flow::Capture, info->source, nullptr);
  pa_threaded_mainloop_signal(collected->loop, 0);
}

struct MonitorName {
  pa_threaded_mainloop* loop;
  std::string name{};
};

void on_monitor_name(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* found = static_cast<MonitorName*>(data);
  // Stays empty when the sink has no monitor or is gone, which open_app_capture() treats as not
  // found.
  if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) found->name = info->monitor_source_name;
  pa_threaded_mainloop_signal(found->loop, 0);
}

}  // namespace

std::vector<AppStream> PulseWorld::app_streams(Flow flow) {
  if (!connect()) return {};
  const LoopLock lock(loop_);
  if (context_ == nullptr) return {};
  AppStreams collected{loop_};
  pa_operation* op = flow == Flow::Render
                         ? pa_context_get_sink_input_info_list(context_, on_app_sink_input, &collected)
                         : pa_context_get_source_output_info_list(context_, on_app_source_output, &collected);
  if (!run_locked(op)) return {};
  return std::move(collected.streams);
}

// The id is used as a sink input index, so the stream must come from app_streams(Flow::Render).
std::expected<void, AudioError> PulseWorld::set_app_volume(const AppStream& stream, float volume) {
  if (auto ready = connect(); !ready) return ready;
  const LoopLock lock(loop_);
  if (context_ == nullptr) return std::unexpected(pulse_error("setting an app's volume", PA_ERR_CONNECTIONTERMINATED));
  pa_cvolume levels;
  // Each channel gets the same level, and a count of zero is raised to one because a volume needs
  // a channel. The linear factor goes back to the cubic scale: 0.5 becomes about 52,016 of 65,536.
  pa_cvolume_set(&levels, std::max<unsigned>(stream.channels, 1), pa_sw_volume_from_linear(volume));
  Outcome outcome{loop_};
  if (!run_locked(pa_context_set_sink_input_volume(context_, stream.id, &levels, on_success, &outcome)) ||
      !outcome.ok) {
    return std::unexpected(pulse_error("setting an app's volume", last_error_locked()));
  }
  return {};
}

// Records one app and not the whole output: finds the sink the app plays on, then that sink's
// monitor source, and opens the monitor limited to the app's stream.
std::expected<std::unique_ptr<DeviceStream>, AudioError> PulseWorld::open_app_capture(const AppStream& stream) {
  if (auto ready = connect(); !ready) return std::unexpected(ready.error());
  const LoopLock lock(loop_);
  constexpr std::string_view kStep = "opening the meeting capture";
  if (context_ == nullptr) return std::unexpected(pulse_error(kStep, PA_ERR_CONNECTIONTERMINATED));
  AppStreams found{loop_};
  // Asked anew because the stream may have ended or moved since it was listed, so the device in
  // the argument is not used. A stream of this process is filtered out by the callback and ends as
  // not found too.
  if (!run_locked(pa_context_get_sink_input_info(context_, stream.id, on_app_sink_input, &found)) ||
      found.streams.empty() || found.streams.front().device == PA_INVALID_INDEX) {
    return std::unexpected(pulse_error(kStep, PA_ERR_NOENTITY));
  }
  MonitorName monitor{loop_};
  if (!run_locked(
          pa_context_get_sink_info_by_index(context_, found.streams.front().device, on_monitor_name, &monitor)) ||
      monitor.name.empty()) {
    return std::unexpected(pulse_error(kStep, PA_ERR_NOENTITY));
  }
  // The capture's endpoint shows the app's name as its description and leaves the headphones
  // question open.
  return open_locked(Flow::Capture, {monitor.name, stream.app_name, std::nullopt}, StreamRole::MeetingCapture,
                     stream.id);
}

std::expected<void, AudioError> PulseWorld::load_module_locked(const char* name, const std::string& arguments) {
  Outcome outcome{loop_};
  // A module stays loaded in the server after this client disconnects, and its index is not kept
  // here. create_virtual_mic() therefore looks for its devices before loading anything.
  if (!run_locked(pa_context_load_module(context_, name, arguments.c_str(), on_module_loaded, &outcome)) || !outcome.ok) {
    return std::unexpected(pulse_error(fmt::format("loading {}", name), last_error_locked()));
  }
  return {};
}

// Can be repeated: each half is made only if its device is missing, so a call after a partial
// failure adds just the rest. Programs hear what is played into the feed sink through a source
// that remaps the sink's monitor.
std::expected<void, AudioError> PulseWorld::create_virtual_mic() {
  {
    // Wanted before the server answers: the first connection makes it.
    const LoopLock lock(loop_);
    virtual_mic_wanted_ = true;
  }
  if (auto ready = connect(); !ready) return ready;
  const LoopLock lock(loop_);
  if (context_ == nullptr) return std::unexpected(pulse_error("creating the virtual microphone", PA_ERR_CONNECTIONTERMINATED));
  // Property values with a blank are quoted inside the quoted module argument.
  if (!endpoint_locked(Flow::Render, std::string(kFeedSinkId))) {
    const auto arguments = fmt::format(
        "sink_name={} sink_properties='device.description=\"{}\"' rate={} channels=1 channel_map=mono", kFeedSinkId,
        kFeedName, kRate);
    if (auto loaded = load_module_locked("module-null-sink", arguments); !loaded) return loaded;
  }
  // Found by name even though it is no hardware device; a source left by an earlier run of the
  // program is used again.
  if (!endpoint_locked(Flow::Capture, std::string(kMicSourceId))) {
    const auto arguments = fmt::format("master={}.monitor source_name={} source_properties='device.description=\"{}\"'",
                                       kFeedSinkId, kMicSourceId, kMicName);
    if (auto loaded = load_module_locked("module-remap-source", arguments); !loaded) return loaded;
  }
  return {};
}

// Fails only when the loop cannot be made or started. With no server running it still returns a
// world, whose later calls try to connect again.
std::expected<std::shared_ptr<DeviceWorld>, AudioError> pulse_world_new(PulseWorldOptions options) {
  auto world = std::make_shared<PulseWorld>(std::move(options));
  if (auto started = world->start(); !started) return std::unexpected(started.error());
  return world;
}

std::expected<std::shared_ptr<audio::AudioBackend>, AudioError> pulse_audio_backend_new(
    PulseWorldOptions options, std::optional<std::filesystem::path> data_dir) {
  auto world = pulse_world_new(std::move(options));
  if (!world) return std::unexpected(world.error());
  auto backend = std::make_shared<DeviceBackend>(
      DeviceBackendOptions{.world = *world, .data_dir = std::move(data_dir), .name = "PulseAudioBackend"});
  // Only a warning: the backend is returned without the microphone, and the wish stays noted in
  // the world if create_virtual_mic() was reached.
  if (auto mic = backend->ensure_virtual_mic(); !mic) {
    velm::log::warn(backend_log(), "virtual microphone not created", velm::log::kv("error", mic.error()));
  }
  return backend;
}

std::shared_ptr<audio::AudioBackend> select_platform_audio_backend(std::optional<std::filesystem::path> data_dir) {
  // The default options name no server, so the library picks one. data_dir is copied and not
  // moved, so the factory gives the same result if it is called again.
  return audio::select_audio_backend([&] { return pulse_audio_backend_new({}, data_dir); });
}

}  // namespace velm::platform
