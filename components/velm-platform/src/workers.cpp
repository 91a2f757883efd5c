/*
 * Moves audio between sound devices and the process's mixer and fan-out, in one loop for playback
 * and one for the microphone. Each loop opens a stream, reports the first open through the ready
 * channel, then repeats the same round: wait, check whether the endpoint changed, move the audio.
 * If the stream accepted the attached client, the world's thread moves the audio and the loop only
 * watches the stream's status. A lost stream is reopened after a pause, a changed endpoint at
 * once. The loops are linked through the output choice: playback stores the endpoint it opened,
 * and the microphone loop uses that as its echo reference.
 */
#include "workers.h"

#include <array>
#include <ctime>

#include "velm/shared-types/log.h"

namespace velm::platform {
namespace {

constexpr std::chrono::milliseconds kDeviceWait{100};  // stop and device changes are seen within one wait
// The pause between retries is cut into 10 steps of 50 ms, 500 ms in all, so that a stop waits for
// one step at most and not for the whole pause.
constexpr std::chrono::milliseconds kPauseStep{50};
constexpr int kPauseSteps = 10;
constexpr std::size_t kSilenceBlock = 480;

spdlog::logger& voice_log() {
  static const auto log = velm::log::logger("velm_platform::voice");
  return *log;
}

const std::array<float, kSilenceBlock> kZeros{};

std::optional<EndpointInfo> default_microphone(DeviceWorld& world) {
  return world.default_endpoint(Flow::Capture);
}

std::expected<std::unique_ptr<DeviceStream>, AudioError> open_output(DeviceWorld& world,
                                                                     const OutputTarget& target) {
  const auto endpoint = resolve_output_endpoint(world, target);
  if (!endpoint) {
    // The kind of target decides the error: a prefix that matches nothing means the virtual device
    // is absent, while a followed choice without an endpoint means there is no output at all.
    if (std::holds_alternative<ByPrefix>(target)) return std::unexpected(AudioError::driver_not_installed());
    return std::unexpected(AudioError::device_unavailable("no output device"));
  }
  const StreamRole role = std::holds_alternative<ByPrefix>(target) ? StreamRole::VirtualMicFeed : StreamRole::Playback;
  return world.open(Flow::Render, *endpoint, role);
}

// Writes exactly the free space of the device buffer, mixed in place.
std::expected<void, AudioError> write_pass(DeviceStream& stream, audio::Mixer& mixer) {
  const auto free_frames = stream.writable_frames();
  if (!free_frames) return std::unexpected(free_frames.error());
  if (*free_frames == 0) return {};
  const auto buffer = stream.begin_write(*free_frames);
  if (!buffer) return std::unexpected(buffer.error());
  audio::mix_into(mixer, *buffer);
  // Commits the size of the span that was really mixed, not the count asked for, so that no
  // unfilled frames are handed over.
  return stream.commit_write(buffer->size());
}

// Drains all waiting packets in one pass and succeeds once next_packet has none. The push reads
// the packet's data, so the release must come after it. An error from either stream call ends the
// pass and makes the caller reopen.
std::expected<void, AudioError> read_pass(DeviceStream& stream, audio::FanOut& fan_out) {
  for (;;) {
    const auto packet = stream.next_packet();
    if (!packet) return std::unexpected(packet.error());
    if (!*packet) return {};
    CapturePacket stamped = **packet;
    // Zero stands for a missing time stamp; the packet then gets the time at which it was read.
    if (stamped.timestamp_ns == 0) stamped.timestamp_ns = monotonic_now_ns();
    push_packet(fan_out, stamped);
    if (auto released = stream.release_packet(); !released) return released;
  }
}

// The counter moved: true when the worker must reopen because the endpoint
// it should use now is another one (or none).
template <typename Resolve>
bool endpoint_changed(DeviceCounter& counter, std::uint64_t& seen, const DeviceStream& stream, Resolve resolve) {
  const std::uint64_t now = counter.load();
  if (now == seen) return false;
  // The count is stored before the endpoint is resolved: a change that arrives during the lookup
  // moves the counter past `seen` and is examined on the next pass.
  seen = now;
  const std::optional<EndpointInfo> wanted = resolve();
  return !wanted || wanted->id != stream.endpoint().id;
}

// Plays the mixer on the world's thread.
class MixerClient final : public StreamClient {
 public:
  explicit MixerClient(audio::Mixer& mixer) : mixer_(mixer) {}
  void on_packet(const CapturePacket&) override {}
  void on_fill(std::span<float> out) override { audio::mix_into(mixer_, out); }

 private:
  audio::Mixer& mixer_;
};

// Pushes captured packets into the fan-out on the world's thread.
class FanOutClient final : public StreamClient {
 public:
  explicit FanOutClient(audio::FanOut& fan_out) : fan_out_(fan_out) {}
  void on_packet(const CapturePacket& packet) override {
    CapturePacket stamped = packet;
    if (stamped.timestamp_ns == 0) stamped.timestamp_ns = monotonic_now_ns();
    push_packet(fan_out_, stamped);
  }
  void on_fill(std::span<float>) override {}

 private:
  audio::FanOut& fan_out_;
};

}  // namespace

// ---- first report ----

void ReadyChannel::send(ReadyResult result) {
  {
    const std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }
  changed_.notify_all();
}

void ReadyChannel::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

ReadyChannel::Outcome ReadyChannel::wait_until(std::chrono::steady_clock::time_point deadline,
                                               ReadyResult& result) {
  std::unique_lock lock(mutex_);
  const bool settled = changed_.wait_until(lock, deadline, [&] { return result_.has_value() || closed_; });
  // The report is looked at before the closed flag, because a sender that reports and is then
  // destroyed leaves both set, and that must still count as Reported.
  if (result_) {
    result = std::move(*result_);
    return Outcome::Reported;
  }
  return settled ? Outcome::Closed : Outcome::TimedOut;
}

ReadySender::~ReadySender() {
  // A sender that was moved from holds no channel, so moving it into the context does not close
  // the channel early.
  if (channel_) channel_->close();
}

void ReadySender::report(ReadyResult result) {
  // The workers report after every successful open; those of a reopen end here.
  if (sent_) return;
  sent_ = true;
  channel_->send(std::move(result));
}

void WorkerContext::pause_unless_stopped() const {
  for (int step = 0; step < kPauseSteps; ++step) {
    if (stopping()) return;
    clock->sleep_for(kPauseStep);
  }
}

std::uint64_t monotonic_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

void push_packet(audio::FanOut& fan_out, const CapturePacket& packet) {
  if (packet.data != nullptr) {
    audio::fan_out_push(fan_out, std::span<const float>(packet.data, packet.frames), packet.timestamp_ns);
    return;
  }
  // For example, 1000 silent frames go out as 480, 480 and 40 zeros; a packet of 0 frames pushes
  // nothing.
  for (std::size_t left = packet.frames; left > 0;) {
    const std::size_t piece = std::min(left, kSilenceBlock);
    audio::fan_out_push(fan_out, std::span<const float>(kZeros.data(), piece), packet.timestamp_ns);
    left -= piece;
  }
}

// ---- playback ----

void playback_worker(WorkerContext& ctx, const OutputTarget& target, audio::Mixer& mixer) {
  DeviceWorld& world = *ctx.world;
  DeviceCounter& counter = *world.device_counter();
  const auto* follow = std::get_if<FollowChoice>(&target);
  // Read before the first open, so that a device change during the open is still noticed
  // afterwards.
  std::uint64_t seen = counter.load();
  MixerClient client(mixer);  // outlives the stream
  bool on_loop = false;       // the world's thread plays the mixer
  std::unique_ptr<DeviceStream> stream;
  while (!ctx.stopping()) {
    if (!stream) {
      auto opened = open_output(world, target);
      if (!opened) {
        // Only a failed first open ends the worker, since the opener is still waiting for the
        // result. Later failures are retried until stop.
        if (ctx.ready.first_pending()) return ctx.ready.report(std::unexpected(opened.error()));
        ctx.pause_unless_stopped();
        continue;
      }
      stream = std::move(*opened);
      // Stored before the report, so that the opener finds the current endpoint already set when
      // its wait returns. The prefix target has no choice to update.
      if (follow != nullptr) follow->choice->current.set(stream->endpoint().id);
      on_loop = stream->attach(client);
      ctx.ready.report({});
    }
    stream->wait(kDeviceWait);
    if (endpoint_changed(counter, seen, *stream, [&] { return resolve_output_endpoint(world, target); })) {
      velm::log::info(voice_log(), "playback device changed; reopening");
      // Reopens without a pause. If no endpoint is left, the open at the top of the loop fails and
      // pauses there.
      stream.reset();
      continue;
    }
    if (auto written = on_loop ? stream->status() : write_pass(*stream, mixer); !written) {
      velm::log::warn(voice_log(), "playback device lost; reopening", velm::log::kv("error", written.error()));
      stream.reset();
      ctx.pause_unless_stopped();
    }
  }
}

// ---- microphone ----

void microphone_worker(WorkerContext& ctx, OutputChoice& choice, audio::FanOut& fan_out,
                       std::atomic<bool>& refused) {
  DeviceWorld& world = *ctx.world;
  DeviceCounter& counter = *choice.generation;
  std::uint64_t seen = counter.load();
  FanOutClient client(fan_out);  // outlives the stream
  bool on_loop = false;          // the world's thread fills the fan-out
  std::unique_ptr<DeviceStream> stream;
  std::optional<std::string> echo_reference;  // last reference set on this stream
  while (!ctx.stopping()) {
    if (!stream) {
      std::expected<std::unique_ptr<DeviceStream>, AudioError> opened =
          std::unexpected(AudioError::device_unavailable("no microphone"));
      if (const auto endpoint = default_microphone(world)) opened = world.open(Flow::Capture, *endpoint, StreamRole::Microphone);
      // Written after each attempt, so a later successful open clears an earlier refusal.
      refused = !opened && opened.error().kind == AudioError::Kind::PermissionDenied;
      if (!opened) {
        if (ctx.ready.first_pending()) return ctx.ready.report(std::unexpected(opened.error()));
        ctx.pause_unless_stopped();
        continue;
      }
      stream = std::move(*opened);
      // A new stream has no reference yet; forgetting the old one makes the code below set it
      // again even if the output is unchanged.
      echo_reference.reset();
      on_loop = stream->attach(client);
      ctx.ready.report({});
    }
    if (auto current = choice.current.get(); current && current != echo_reference) {
      if (const auto set = stream->set_echo_reference(*current); !set) {
        velm::log::debug(voice_log(), "echo cancellation reference not set", velm::log::kv("error", set.error()));
      }
      // Remembered even when setting it failed, so that a stream which rejects the reference is
      // not asked again on each pass, only after a new output or a reopen.
      echo_reference = std::move(current);
    }
    stream->wait(kDeviceWait);
    if (endpoint_changed(counter, seen, *stream, [&] { return default_microphone(world); })) {
      velm::log::info(voice_log(), "microphone changed; reopening");
      stream.reset();
      continue;
    }
    if (auto read = on_loop ? stream->status() : read_pass(*stream, fan_out); !read) {
      velm::log::warn(voice_log(), "microphone lost; reopening", velm::log::kv("error", read.error()));
      stream.reset();
      ctx.pause_unless_stopped();
    }
  }
}

}  // namespace velm::platform
