// The two ends of every audio path: FanOut copies each captured frame into
// its rings; Mixer sums its rings into each played frame with gliding gains.
//
// A FanOut belongs to the one capture thread that calls fan_out_push, a Mixer
// to the one playback thread that calls mix_into; both are moved into their
// worker when a stream opens. Neither call allocates, locks or blocks.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velm/velm-audio/ring.h"

namespace velm::audio {

// Counters of one worker, written by it and read by any thread.
struct AudioCounters {
  std::atomic<std::uint64_t> samples{0};  // Mixer: samples produced; FanOut: samples pushed (once per push)
  std::atomic<std::uint64_t> dropped{0};  // FanOut: samples that found no room, summed over its rings
  std::atomic<std::uint64_t> missing{0};  // Mixer: output samples no source covered
  std::atomic<std::uint64_t> last_timestamp_ns{0};  // FanOut: capture time of the last frame, ns
  std::atomic<std::uint64_t> silent_frames{0};  // FanOut: consecutive frames of exact zeros
};

// A target gain that engine threads set at any time and the mixer reads once
// per frame. Only atomicity is needed, so accesses are relaxed.
class SharedGain {
 public:
  explicit SharedGain(float gain) : bits_(std::bit_cast<std::uint32_t>(gain)) {}
  void store(float gain) { bits_.store(std::bit_cast<std::uint32_t>(gain), std::memory_order_relaxed); }
  [[nodiscard]] float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint32_t> bits_;
};

// One input of a Mixer.
struct MixerSource {
  // The applied gain starts at the current target.
  MixerSource(RingConsumer consumer, std::shared_ptr<SharedGain> gain,
              std::optional<std::size_t> max_backlog = std::nullopt)
      : max_backlog(max_backlog), consumer(std::move(consumer)), gain(std::move(gain)),
        current_gain(this->gain->load()) {}

  // Live sources only: a backlog above this many samples plus one frame is cut
  // back to this many, oldest first, so playback never lags far behind.
  std::optional<std::size_t> max_backlog;
  RingConsumer consumer;
  std::shared_ptr<SharedGain> gain;  // target gain
  float current_gain;                // applied gain, gliding towards the target
};

struct Mixer {
  std::vector<MixerSource> sources;  // summed in this order
  std::shared_ptr<AudioCounters> counters = std::make_shared<AudioCounters>();
};

struct FanOut {
  std::vector<RingProducer> outputs;  // every frame goes to each of them
  std::shared_ptr<AudioCounters> counters = std::make_shared<AudioCounters>();
};

// Fills `out` with the next output frame: the sum of every source's next
// samples times its gliding gain (one-pole step of 0.002 per sample), clamped
// to [-1, 1] (NaN stays NaN). A source with fewer samples than the frame
// contributes silence at the end of it.
void mix_into(Mixer& mixer, std::span<float> out);

// Copies one captured frame (any length) into every output ring that has room;
// what a ring cannot take is counted as dropped. timestamp_ns is the frame's
// capture time as the capture worker's clock gives it.
void fan_out_push(FanOut& fan_out, std::span<const float> frame, std::uint64_t timestamp_ns);

}  // namespace velm::audio
