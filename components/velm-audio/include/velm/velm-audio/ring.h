// Lock-free single-producer single-consumer ring of 32-bit float samples.
//
// Audio crosses between the real-time threads and the rest of the program only
// through these rings: exactly one thread owns the writing half and exactly one
// the reading half. Neither half blocks, locks or allocates after creation.
// All `capacity` slots are usable: positions run over [0, 2 x capacity), so a
// full ring and an empty ring are told apart without a spare slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <utility>

namespace velm::audio {

namespace detail {

// The block both halves share. Each position sits alone on a 128-byte line
// (two cache lines, for adjacent-line prefetch) so that the two threads never
// write the same line.
struct alignas(128) RingBlock {
  alignas(128) std::atomic<std::size_t> read{0};   // written by the consumer only
  alignas(128) std::atomic<std::size_t> write{0};  // written by the producer only
  alignas(128) float* slots = nullptr;             // capacity samples, not initialised
  std::size_t capacity = 0;
  std::atomic<std::uint8_t> half_gone{0};  // 0x80 once the first half is released

  // Positions run over [0, 2 x capacity).
  [[nodiscard]] std::size_t filled(std::size_t write_pos, std::size_t read_pos) const {
    return write_pos >= read_pos ? write_pos - read_pos : write_pos + 2 * capacity - read_pos;
  }
  [[nodiscard]] std::size_t advance(std::size_t pos, std::size_t n) const {
    const std::size_t next = pos + n;
    return next >= 2 * capacity ? next - 2 * capacity : next;
  }
  // The n slots starting at position pos, split where the slot array ends.
  template <typename T>
  [[nodiscard]] std::pair<std::span<T>, std::span<T>> regions(std::size_t pos, std::size_t n) const {
    if (n == 0) return {};
    const std::size_t start = pos < capacity ? pos : pos - capacity;
    const std::size_t head = std::min(n, capacity - start);
    return {std::span<T>(slots + start, head), std::span<T>(slots, n - head)};
  }
};

}  // namespace detail

class RingConsumer;

// Up to two contiguous runs of slots in ring order (the second is empty unless
// the run wraps past the end of the slot array).
template <typename T>
struct RingRegions {
  std::span<T> first;
  std::span<T> second;

  [[nodiscard]] std::size_t size() const { return first.size() + second.size(); }
};

// The writing half. Owned by one thread; movable, not copyable.
class RingProducer {
 public:
  RingProducer(RingProducer&& other) noexcept;
  RingProducer& operator=(RingProducer&& other) noexcept;
  RingProducer(const RingProducer&) = delete;
  RingProducer& operator=(const RingProducer&) = delete;
  // Releases this half; the second half to go frees the ring.
  ~RingProducer();

  [[nodiscard]] std::size_t capacity() const;
  // Slots the consumer has left free (reloads the read position).
  [[nodiscard]] std::size_t free_slots();
  // Writes the leading samples that fit and publishes them; returns how many.
  std::size_t push(std::span<const float> samples);
  // Exactly n writable slots, or the free count when fewer are free. Fill
  // them, then publish with commit(n).
  [[nodiscard]] std::expected<RingRegions<float>, std::size_t> reserve(std::size_t n);
  // Publishes n slots obtained from reserve(); n must not exceed the reservation.
  void commit(std::size_t n);

 private:
  friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);
  explicit RingProducer(detail::RingBlock* block) : block_(block) {}
  [[nodiscard]] std::size_t free_with_cached_read() const {
    return block_->capacity - block_->filled(write_, cached_read_);
  }

  detail::RingBlock* block_ = nullptr;
  std::size_t cached_read_ = 0;  // last read position seen
  std::size_t write_ = 0;        // own write position, published on commit
};

// The reading half. Owned by one thread; movable, not copyable.
class RingConsumer {
 public:
  RingConsumer(RingConsumer&& other) noexcept;
  RingConsumer& operator=(RingConsumer&& other) noexcept;
  RingConsumer(const RingConsumer&) = delete;
  RingConsumer& operator=(const RingConsumer&) = delete;
  ~RingConsumer();

  [[nodiscard]] std::size_t capacity() const;
  // Samples ready to read (reloads the write position).
  [[nodiscard]] std::size_t available();
  // The oldest min(n, available()) samples in ring order; they stay in the
  // ring until consume() releases them.
  [[nodiscard]] RingRegions<const float> read(std::size_t n);
  // Releases n samples obtained from read().
  void consume(std::size_t n);
  // Discards the oldest n samples; n must not exceed available().
  void skip(std::size_t n);
  // Copies the oldest samples into out and releases them; returns how many.
  std::size_t pop(std::span<float> out);

 private:
  friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);
  explicit RingConsumer(detail::RingBlock* block) : block_(block) {}

  detail::RingBlock* block_ = nullptr;
  std::size_t read_ = 0;          // own read position, published on consume
  std::size_t cached_write_ = 0;  // last write position seen
};

// A new ring of `capacity` samples, empty; the halves go to their two threads.
std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity);

// The per-frame operations are inline: they run on the audio threads for
// every frame and are little more than a copy.

inline std::size_t RingProducer::capacity() const { return block_->capacity; }

inline std::size_t RingProducer::free_slots() {
  cached_read_ = block_->read.load(std::memory_order_acquire);
  return free_with_cached_read();
}

inline std::size_t RingProducer::push(std::span<const float> samples) {
  std::size_t room = free_with_cached_read();
  if (room < samples.size()) room = free_slots();
  const std::size_t n = std::min(room, samples.size());
  if (n == 0) return 0;
  const auto [first, second] = block_->regions<float>(write_, n);
  std::memcpy(first.data(), samples.data(), first.size() * sizeof(float));
  if (!second.empty()) std::memcpy(second.data(), samples.data() + first.size(), second.size() * sizeof(float));
  commit(n);
  return n;
}

inline std::expected<RingRegions<float>, std::size_t> RingProducer::reserve(std::size_t n) {
  std::size_t room = free_with_cached_read();
  if (room < n) room = free_slots();
  if (room < n) return std::unexpected(room);
  const auto [first, second] = block_->regions<float>(write_, n);
  return RingRegions<float>{first, second};
}

inline void RingProducer::commit(std::size_t n) {
  assert(n <= free_with_cached_read());
  write_ = block_->advance(write_, n);
  block_->write.store(write_, std::memory_order_release);
}

inline std::size_t RingConsumer::capacity() const { return block_->capacity; }

inline std::size_t RingConsumer::available() {
  cached_write_ = block_->write.load(std::memory_order_acquire);
  return block_->filled(cached_write_, read_);
}

inline RingRegions<const float> RingConsumer::read(std::size_t n) {
  std::size_t ready = block_->filled(cached_write_, read_);
  if (ready < n) ready = available();
  const auto [first, second] = block_->regions<const float>(read_, std::min(n, ready));
  return {first, second};
}

inline void RingConsumer::consume(std::size_t n) {
  assert(n <= block_->filled(cached_write_, read_));
  read_ = block_->advance(read_, n);
  block_->read.store(read_, std::memory_order_release);
}

inline void RingConsumer::skip(std::size_t n) {
  if (block_->filled(cached_write_, read_) < n) (void)available();
  consume(n);
}

inline std::size_t RingConsumer::pop(std::span<float> out) {
  const RingRegions<const float> src = read(out.size());
  if (src.size() == 0) return 0;
  std::memcpy(out.data(), src.first.data(), src.first.size() * sizeof(float));
  if (!src.second.empty()) {
    std::memcpy(out.data() + src.first.size(), src.second.data(), src.second.size() * sizeof(float));
  }
  consume(src.size());
  return src.size();
}

}  // namespace velm::audio
