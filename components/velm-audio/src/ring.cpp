/*
 * Creates, moves and releases the two halves of a sample ring. Producer and consumer share one
 * heap-allocated RingBlock, and the half released last frees it, so either may be destroyed first.
 */
#include "velm/velm-audio/ring.h"

namespace velm::audio {
namespace {

using detail::RingBlock;

void release_half(RingBlock* block) {
  if (block == nullptr) return;
  // acq_rel: the half that frees must see every write of the other half.
  const std::uint8_t before = block->half_gone.fetch_or(0x80, std::memory_order_acq_rel);
  // The first half to go finds the bit clear and leaves the block to the other; the second finds
  // it set and frees.
  if ((before & 0x80) == 0) return;
  if (block->capacity > 0) delete[] block->slots;
  delete block;
}

}  // namespace

std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity) {
  auto* block = new RingBlock;
  block->capacity = capacity;
  if (capacity > 0) block->slots = new float[capacity];
  return {RingProducer(block), RingConsumer(block)};
}

// Nulling the source's block makes its destructor a no-op, so each half is released once.
RingProducer::RingProducer(RingProducer&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)), cached_read_(other.cached_read_), write_(other.write_) {}

RingProducer& RingProducer::operator=(RingProducer&& other) noexcept {
  // Without this check, self-assignment would release the half and then keep using its block.
  if (this != &other) {
    release_half(block_);
    block_ = std::exchange(other.block_, nullptr);
    cached_read_ = other.cached_read_;
    write_ = other.write_;
  }
  return *this;
}

RingProducer::~RingProducer() { release_half(block_); }

RingConsumer::RingConsumer(RingConsumer&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)), read_(other.read_), cached_write_(other.cached_write_) {}

RingConsumer& RingConsumer::operator=(RingConsumer&& other) noexcept {
  if (this != &other) {
    release_half(block_);
    block_ = std::exchange(other.block_, nullptr);
    read_ = other.read_;
    cached_write_ = other.cached_write_;
  }
  return *this;
}

RingConsumer::~RingConsumer() { release_half(block_); }

}  // namespace velm::audio
