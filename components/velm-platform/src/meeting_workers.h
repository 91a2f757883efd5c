// The two workers of a meeting capture: the ducking worker turns the meeting
// app's streams down while the capture runs and puts them back after, with
// every turned-down volume in the ledger first; the capture worker hears
// only the app's process tree, one monitor capture per stream of the tree,
// and scales what it hears back up by the ducking's inverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velm/velm-platform/process_table.h"
#include "velm/velm-platform/volume_ledger.h"
#include "workers.h"

namespace velm::platform {

inline constexpr float kUnduckedPeak = 1.05F;  // peak x gain above this: the stream is not turned down (any more)

using ProcessSource = std::function<ProcessTable()>;
using SharedGain = std::shared_ptr<std::atomic<float>>;

// One stream on the server: its index names another program's stream once
// it ended or the server started again.
using StreamKey = std::pair<std::uint32_t, std::uint32_t>;  // index, process
inline StreamKey stream_key(const AppStream& stream) { return {stream.id, stream.pid}; }

// Shared by the two workers of one capture. The capture is taken after the
// stream's volume, so each turned-down stream's capture is scaled back up by
// its own volume before / after, and what the provider hears does not depend
// on the ducking.
class MeetingCells {
 public:
  // The capture gain of one stream, 1 until the ducking worker sets it (0
  // once the ducking ended). Taken when a capture attaches, not per chunk.
  SharedGain gain(const AppStream& stream);
  // Every gain, present and to come; the ducking's end silences the capture.
  void set_all(float gain);

  std::atomic<bool> recheck{false};  // raised by the capture, swapped back by the ducking worker

 private:
  std::mutex mutex_;  // guards the fields below
  std::map<StreamKey, SharedGain> gains_;
  float initial_ = 1.0F;
};

// The ledger key of a stream: the server's index with its process, so that
// a reused index of another process never matches.
std::string stream_instance_id(const AppStream& stream);

// Tells which streams belong to the app's process tree. A process table is
// taken only when a stream not judged before shows up, so a steady tick
// never walks /proc.
class TreeStreams {
 public:
  TreeStreams(ProcessSource processes, std::uint32_t root) : processes_(std::move(processes)), root_(root) {}

  // The streams of the tree among `streams`, in their order.
  std::vector<AppStream> select(const std::vector<AppStream>& streams);
  // The stream's executable name, lower-cased, from the last table taken.
  [[nodiscard]] std::string exe(const AppStream& stream) const;
  [[nodiscard]] const ProcessSource& processes() const { return processes_; }

 private:
  ProcessSource processes_;
  std::uint32_t root_;
  ProcessTable table_;
  std::map<StreamKey, bool> judged_;  // in the tree
};

// Puts the ledger's leftovers back onto the render streams that run now
// (this run's own turned-down streams excepted).
void put_back_leftovers(DeviceWorld& world, Ledger& ledger, const ProcessTable& table);

// One ducking worker's streams of the app's tree.
class Ducker {
 public:
  Ducker(DeviceWorld& world, Ledger& ledger, ProcessSource processes, std::uint32_t root,
         std::shared_ptr<MeetingCells> cells);

  // Turns down the tree's render streams not turned down yet, each written
  // to the ledger first.
  void pass();
  // Re-reads the turned-down streams: one the user raised since is
  // remembered at its new volume and turned down again; one that ended goes
  // to the ledger's leftovers.
  void recheck();
  // Puts every stream that still runs back; one that ended or cannot be set
  // keeps its ledger entry. Then settles the leftovers against the streams
  // that run now.
  void put_back();

  [[nodiscard]] std::size_t ducked() const { return ducked_.size(); }

 private:
  struct Ducked {
    AppStream stream;
    std::string exe;  // lower-cased
    std::string instance_id;
    float restore = 1.0F;
  };

  DeviceWorld& world_;
  Ledger& ledger_;
  TreeStreams tree_;
  std::shared_ptr<MeetingCells> cells_;
  std::vector<Ducked> ducked_;
  // The user's volume per executable: the server starts the app's next
  // stream at the volume of its last one, which was turned down.
  std::map<std::string, float, std::less<>> remembered_;
};

void meeting_volume_worker(WorkerContext& ctx, Ducker& ducker, MeetingCells& cells);


void meeting_capture_worker(WorkerContext& ctx, MeetingCells& cells, audio::FanOut& fan_out,
                            const ProcessSource& processes, std::uint32_t root);

// Adds one chunk into the start of `into` at the capture gain, each sample
// clamped to [-1, 1]; a chunk louder than a turned-down app can sound is
// taken at gain 1 and asks the ducking worker for a re-check.
void add_at_capture_gain(std::span<float> into, std::span<const float> chunk, const std::atomic<float>& gain,
                         std::atomic<bool>& recheck);

inline constexpr std::size_t kMixFrames = 960;  // 20 ms: the silence per idle wait, and how far a capture may lag

// Mixes the tree's captures for the consumer, on whichever thread moves
// their audio: the sound server's loop thread once the captures are attached
// to it, else the capture worker. The captures of one sink arrive in turn
// for the same span, so a span goes out as soon as every capture that keeps
// pace has covered it; one that fell 20 ms behind or delivered nothing since
// the span before (a paused stream) is not waited for. The one lock is held
// only briefly by the feeding thread and the worker's tick.
class MeetingMix {
 public:
  // One capture's end of the mix; it leaves the mix when destroyed, so it
  // must go after its stream.
  class Source final : public StreamClient {
   public:
    Source(MeetingMix& mix, SharedGain gain) : mix_(mix), gain_(std::move(gain)) {}
    ~Source() override;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void on_packet(const CapturePacket& packet) override { mix_.feed(*this, packet); }
    void on_fill(std::span<float>) override {}

   private:
    friend class MeetingMix;
    MeetingMix& mix_;
    SharedGain gain_;
    // Guarded by the mix's lock.
    std::size_t cursor_ = 0;   // frames it covered of the span not yet out
    bool fed_ = false;         // delivered since the last span went out
    bool kept_pace_ = false;   // delivered before the last span went out, or is ahead of it
  };

  MeetingMix(audio::FanOut& fan_out, std::atomic<bool>& recheck);

  std::unique_ptr<Source> add(SharedGain gain);
  // Called by the worker once per capture wait; true when a capture
  // delivered since the last call. From the second wait in which none did,
  // what is pending goes out, else 20 ms of silence, so that the consumer
  // hears time pass.
  bool tick();

 private:
  void feed(Source& source, const CapturePacket& packet);
  void remove(Source& source);
  void emit_ready();
  void emit(std::size_t frames);

  std::mutex mutex_;  // guards the fields below
  audio::FanOut& fan_out_;
  std::atomic<bool>& recheck_;
  std::vector<Source*> sources_;
  std::vector<float> mixed_;  // the span not yet out; zero past `filled_`
  std::size_t filled_ = 0;
  std::uint64_t stamp_ = 0;   // capture time of mixed_[0]; 0 when unknown
  bool fed_ = false;          // any capture delivered since the last tick
  int idle_ticks_ = 0;
};

}  // namespace velm::platform
