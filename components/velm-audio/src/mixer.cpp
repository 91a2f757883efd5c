#include "velm/velm-audio/mixer.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace velm::audio {
namespace {

// Adds gain-weighted samples into out, gliding the applied gain towards the
// target sample by sample. The expression order is fixed: results are
// compared to the bit, so the component is built without FP contraction.
// Once a step leaves the gain unchanged (bit for bit) it is a fixed point of
// the glide, so the rest of the run uses it as a constant: same results, but
// the common case of a settled gain vectorises.
void glide_add(std::span<const float> samples, float target, float& current, float* out) {
  std::size_t i = 0;
  for (; i < samples.size(); ++i) {
    const float next = (target - current) * 0.002f + current;
    if (std::bit_cast<std::uint32_t>(next) == std::bit_cast<std::uint32_t>(current)) break;
    current = next;
    out[i] = current * samples[i] + out[i];
  }
  const float gain = current;
  for (; i < samples.size(); ++i) out[i] = gain * samples[i] + out[i];
}

void mix_source(MixerSource& source, std::span<float> out, std::size_t& covered) {
  const std::size_t len = out.size();
  if (source.max_backlog) {
    const std::size_t cap = *source.max_backlog;
    const std::size_t backlog = source.consumer.available();
    if (backlog > cap + len) source.consumer.skip(backlog - cap);
  }
  const float target = source.gain->load();
  const std::size_t n = std::min(source.consumer.available(), len);
  const RingRegions<const float> in = source.consumer.read(n);
  covered = std::max(covered, n);
  if (n == 0) {
    // An idle source takes a new target at once: nothing audible to smooth.
    source.current_gain = target;
    return;
  }
  glide_add(in.first, target, source.current_gain, out.data());
  glide_add(in.second, target, source.current_gain, out.data() + in.first.size());
  source.consumer.consume(n);
}

}  // namespace

void mix_into(Mixer& mixer, std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  std::size_t covered = 0;
  for (MixerSource& source : mixer.sources) mix_source(source, out, covered);
  for (float& sample : out) {
    // Written as comparisons so that NaN passes through unchanged.
    if (sample > 1.0f) sample = 1.0f;
    else if (sample < -1.0f) sample = -1.0f;
  }
  if (covered < out.size()) {
    mixer.counters->missing.fetch_add(out.size() - covered, std::memory_order_relaxed);
  }
  mixer.counters->samples.fetch_add(out.size(), std::memory_order_relaxed);
}

void fan_out_push(FanOut& fan_out, std::span<const float> frame, std::uint64_t timestamp_ns) {
  std::uint64_t dropped = 0;
  for (RingProducer& ring : fan_out.outputs) {
    // Reload the read position for every frame: a ring drained since the
    // last frame must not look full.
    const std::size_t n = std::min(ring.free_slots(), frame.size());
    ring.push(frame.first(n));
    dropped += frame.size() - n;
  }
  AudioCounters& counters = *fan_out.counters;
  counters.samples.fetch_add(frame.size(), std::memory_order_relaxed);
  if (dropped > 0) counters.dropped.fetch_add(dropped, std::memory_order_relaxed);
  counters.last_timestamp_ns.store(timestamp_ns, std::memory_order_relaxed);
  const bool sound = std::any_of(frame.begin(), frame.end(), [](float s) { return s != 0.0f; });
  if (sound) {
    counters.silent_frames.store(0, std::memory_order_relaxed);
  } else {
    counters.silent_frames.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace velm::audio
