// The device layer under the audio backend: the sound server's endpoints and
// the streams opened on them, in the terms the backend's workers need.
//
// Two worlds implement it: the libpulse one (pulse_world.h), which works with
// PulseAudio and with PipeWire's pulse server, and a scripted fake
// (fake_world.h) where devices appear, vanish, get renamed and fail on a
// test's command. The workers, the endpoint rules and the backend above run
// unchanged on both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velm/velm-audio/error.h"

namespace velm::platform {

using audio::AudioError;

enum class Flow : std::uint8_t { Render, Capture };

// One active endpoint as the sound server names it.
struct EndpointInfo {
  std::string id;    // the server's sink or source name; stable while the device exists
  std::string name;  // the description the user sees ("Velmora Feed")
  std::optional<bool> headphones;  // headphone or headset; none when the server does not say

  bool operator==(const EndpointInfo&) const = default;
};

// A stream of another program on the server: what it plays (Render) or
// records (Capture). Our own streams are never listed.
struct AppStream {
  // The server's index of the stream, reused once it ended, and from the
  // start again by a server started again: with the process, it names one
  // stream.
  std::uint32_t id = 0;
  Flow flow = Flow::Render;
  std::uint32_t pid = 0;     // the process the server names for it; 0 when it does not say
  std::uint32_t device = 0;  // the server's index of the device it plays to (records from)
  std::string binary;        // that process's executable name as the client reports it
  std::string app_name;      // the application name the client gives
  bool active = false;       // running, not paused (corked)
  float volume = 1.0F;       // linear, mean over the channels; render streams only
  std::uint8_t channels = 1;  // of the stream's volume

  bool operator==(const AppStream&) const = default;
};

// The one-step counter that tells every worker the devices may have changed.
// It only grows; readers compare it with the value they saw last.
using DeviceCounter = std::atomic<std::uint64_t>;

// One captured packet, valid until release_packet().
struct CapturePacket {
  const float* data = nullptr;    // null when the server marks the span silent (a hole)
  std::size_t frames = 0;         // mono 48 kHz samples
  std::uint64_t timestamp_ns = 0; // capture time on the monotonic clock; 0 when unknown
};

// Moves a stream's audio on the world's own thread, as the server asks:
// neither call may block or allocate, and a lock either takes is one that
// no thread holds for long.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  // Capture: one packet, valid during the call.
  virtual void on_packet(const CapturePacket& packet) = 0;
  // Playback: fills `out` whole.
  virtual void on_fill(std::span<float> out) = 0;
};

// An open mono 48 kHz float stream on one endpoint. Owned by one worker
// thread; a failure of any call means the stream is gone and must be closed.
class DeviceStream {
 public:
  virtual ~DeviceStream() = default;

  [[nodiscard]] virtual const EndpointInfo& endpoint() const = 0;
  // Blocks until the stream wants attention (room to write, data to read, a
  // failure) or the time-out passes; a time-out is not an error.
  virtual void wait(std::chrono::milliseconds timeout) = 0;

  // Playback: frames the device buffer can take now.
  virtual std::expected<std::size_t, AudioError> writable_frames() = 0;
  // Playback: a buffer of exactly `frames` samples to fill, then commit_write.
  virtual std::expected<std::span<float>, AudioError> begin_write(std::size_t frames) = 0;
  virtual std::expected<void, AudioError> commit_write(std::size_t frames) = 0;

  // Capture: the next packet, or none when nothing is waiting.
  virtual std::expected<std::optional<CapturePacket>, AudioError> next_packet() = 0;
  virtual std::expected<void, AudioError> release_packet() = 0;

  // Hands the audio to `client` on the world's own thread from now on, so
  // that the owning worker only watches the stream. False when the world
  // has no thread of its own: the worker then moves the audio through the
  // calls above. The client must outlive the stream.
  virtual bool attach(StreamClient& client) = 0;
  // Whether the stream still runs; its failure once it does not.
  virtual std::expected<void, AudioError> status() = 0;

  // Capture: makes `render_id` the echo-cancellation reference. False when
  // the stream has no such control (not an error).
  virtual std::expected<bool, AudioError> set_echo_reference(const std::string& render_id) = 0;
};

// What a stream is for; worlds may tune buffering or naming by it.
enum class StreamRole : std::uint8_t { Playback, Microphone, VirtualMicFeed, MeetingCapture };

class DeviceWorld {
 public:
  virtual ~DeviceWorld() = default;

  // The active endpoints of a flow in the server's order (monitors of sinks
  // are not capture endpoints). Failures give an empty list.
  [[nodiscard]] virtual std::vector<EndpointInfo> endpoints(Flow flow) = 0;
  // The server's default endpoint of the flow, when it has one.
  [[nodiscard]] virtual std::optional<EndpointInfo> default_endpoint(Flow flow) = 0;
  // The active endpoint with this id.
  [[nodiscard]] virtual std::optional<EndpointInfo> endpoint(Flow flow, const std::string& id) = 0;
  // Whether the server answers at all; the error names the reason.
  virtual std::expected<void, AudioError> reachable() = 0;
  // Running streams of other programs on the endpoint, one entry a stream:
  // the name its program gives the server, else its executable's, else
  // empty. Paused (corked) ones and ours never count.
  [[nodiscard]] virtual std::vector<std::string> foreign_streams(Flow flow, const std::string& id) = 0;

  // Opens a stream and returns once it runs. A refusal of the record stream
  // is PermissionDenied(microphone).
  virtual std::expected<std::unique_ptr<DeviceStream>, AudioError> open(Flow flow, const EndpointInfo& endpoint,
                                                                        StreamRole role) = 0;

  // The streams of other programs of a flow, in the server's order. Failures
  // give an empty list.
  [[nodiscard]] virtual std::vector<AppStream> app_streams(Flow flow) = 0;
  // Sets a render stream's volume (linear) on every channel.
  virtual std::expected<void, AudioError> set_app_volume(const AppStream& stream, float volume) = 0;
  // Captures what one render stream plays, after its volume, as mono 48 kHz.
  // The capture fails when the stream ends or moves to another device.
  virtual std::expected<std::unique_ptr<DeviceStream>, AudioError> open_app_capture(const AppStream& stream) = 0;

  // Creates whichever part of the virtual microphone is missing ("Velmora
  // Feed" sink, "Velmora Mic" source on its monitor). Nothing plays into the
  // feed until a session opens it: an idle stream would keep the sound server
  // busy for nothing, and the source records silence without one.
  virtual std::expected<void, AudioError> create_virtual_mic() = 0;
  // Makes the endpoint the server's default of its flow.
  virtual std::expected<void, AudioError> set_default(Flow flow, const std::string& id) = 0;

  // The counter this world adds one to on each device event (device added or
  // removed, default changed, server reconnected); property changes count
  // nothing.
  [[nodiscard]] virtual std::shared_ptr<DeviceCounter> device_counter() = 0;
  // The counter this world adds one to whenever a stream of another program
  // appears, ends, moves or changes.
  [[nodiscard]] virtual std::shared_ptr<DeviceCounter> app_stream_counter() = 0;
};

}  // namespace velm::platform
