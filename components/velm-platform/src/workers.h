// The audio worker threads of the device backend: the one-shot first report,
// the shared stop and alive flags, the pause between retries, and the two
// voice worker bodies (playback and microphone). They talk to devices only
// through the DeviceWorld, so they run the same on the sound server and on
// the scripted fake world.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "velm/velm-audio/mixer.h"
#include "velm/velm-platform/endpoints.h"
#include "velm/velm-runtime/clock.h"

namespace velm::platform {

using ReadyResult = std::expected<void, AudioError>;

// The channel a worker reports its first open on. The opener tells a report
// apart from a sender that went away without one.
class ReadyChannel {
 public:
  enum class Outcome : std::uint8_t { Reported, Closed, TimedOut };

  void send(ReadyResult result);
  void close();
  // Waits until `deadline` for the report; `result` holds it when Reported.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline, ReadyResult& result);

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::optional<ReadyResult> result_;
  bool closed_ = false;
};

// The worker's end: reports once; later reports are dropped. Dropping it
// closes the channel.
class ReadySender {
 public:
  explicit ReadySender(std::shared_ptr<ReadyChannel> channel) : channel_(std::move(channel)) {}
  ReadySender(ReadySender&&) noexcept = default;
  ReadySender& operator=(ReadySender&&) noexcept = default;
  ~ReadySender();

  void report(ReadyResult result);
  // True until the first report went out.
  [[nodiscard]] bool first_pending() const { return !sent_; }

 private:
  std::shared_ptr<ReadyChannel> channel_;
  bool sent_ = false;
};

// The flags every worker of one stream shares.
struct StreamFlags {
  std::atomic<bool> stop{false};  // set by the stream handle's stop
  std::atomic<bool> alive{true};  // cleared by a worker as it ends, for any reason
};

// What every worker body gets besides its audio end.
struct WorkerContext {
  std::shared_ptr<DeviceWorld> world;
  std::shared_ptr<runtime::Clock> clock;
  std::shared_ptr<StreamFlags> flags;
  ReadySender ready;

  [[nodiscard]] bool stopping() const { return flags->stop.load(); }
  // Up to ten 50 ms sleeps, returning early once stop is set.
  void pause_unless_stopped() const;
};

// Runs the listening output (FollowChoice) or the virtual-microphone feed
// (ByPrefix): plays the mixer into the target's endpoint and reopens when the
// endpoint changes or fails, until stop. Returns after a failed first open.
void playback_worker(WorkerContext& ctx, const OutputTarget& target, audio::Mixer& mixer);

// Captures the default capture endpoint into the fan-out, with the listening
// output's current endpoint as its echo-cancellation reference. `refused`
// tells the backend the server refused the record stream.
void microphone_worker(WorkerContext& ctx, OutputChoice& choice, audio::FanOut& fan_out,
                       std::atomic<bool>& refused);

// Monotonic nanoseconds, the time base of captured packets.
std::uint64_t monotonic_now_ns();

// Pushes a packet into the fan-out; a silent packet becomes zeros in pieces
// of at most 480 samples, all with the packet's time stamp.
void push_packet(audio::FanOut& fan_out, const CapturePacket& packet);

}  // namespace velm::platform
