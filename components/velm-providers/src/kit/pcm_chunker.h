#pragma once

// Cuts the engine's 16-bit PCM buffers into the fixed-size chunks a service
// takes. Bytes carry over from buffer to buffer, so an odd byte at the end of
// one buffer pairs with the first byte of the next.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velm::providers {

class PcmChunker {
 public:
  explicit PcmChunker(std::size_t chunk_bytes) : chunk_bytes_(chunk_bytes) { pending_.reserve(2 * chunk_bytes); }

  void append(std::span<const std::uint8_t> pcm) {
    compact();
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
  }

  // The next whole chunk; empty while less than a chunk is pending. Valid
  // until the next call.
  std::span<const std::uint8_t> take_chunk() {
    if (pending_.size() - taken_ < chunk_bytes_) return {};
    const std::span<const std::uint8_t> chunk(pending_.data() + taken_, chunk_bytes_);
    taken_ += chunk_bytes_;
    return chunk;
  }

  // Everything pending, without an odd last byte (half a sample), zero-padded
  // up to a multiple of `pad_to` bytes; empty when nothing is pending.
  std::span<const std::uint8_t> take_rest(std::size_t pad_to = 1) {
    compact();
    if (pending_.size() % 2 != 0) pending_.pop_back();
    pending_.resize((pending_.size() + pad_to - 1) / pad_to * pad_to, 0);
    taken_ = pending_.size();
    return pending_;
  }

  std::size_t pending_bytes() const { return pending_.size() - taken_; }

 private:
  void compact() {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
  }

  std::size_t chunk_bytes_;
  std::vector<std::uint8_t> pending_;  // PCM not yet taken, after `taken_` bytes already taken
  std::size_t taken_ = 0;
};

}  // namespace velm::providers
