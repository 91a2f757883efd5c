#pragma once

// The Qwen uplink's audio: 16 kHz mono PCM encoded to Opus in 20 ms frames
// and wrapped in Ogg pages (identification and comment headers first). No
// end-of-stream page is ever written: the session just stops sending.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/pcm_chunker.h"
#include "velm/velm-providers/provider_error.h"

struct OpusEncoder;

namespace velm::providers::qwen {

inline constexpr std::uint32_t kOpusRate = 16000;
inline constexpr int kOpusBitrate = 24000;
inline constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz
inline constexpr std::uint64_t kGranuleStep = 960;  // 20 ms at 48 kHz

// Appends one Ogg page holding whole `packets` (header type `flags`).
void append_ogg_page(std::string& out, std::uint8_t flags, std::uint64_t granule, std::uint32_t serial,
                     std::uint32_t sequence, std::span<const std::string> packets);

class OpusUplink {
 public:
  // Creates the encoder (VoIP, 24 kbit/s); Protocol errors name the call.
  static std::expected<OpusUplink, ProviderError> create(std::uint32_t serial);

  // Encodes every whole 20 ms frame of the pending PCM and `pcm` (16-bit LE;
  // an odd last byte waits for the next buffer). Appends the items to send:
  // the OpusHead and OpusTags pages before the first audio, then one item
  // with the pages of this call's packets (none when no frame was whole).
  // The error text is the failing call's ("opus encode: ...").
  std::expected<void, std::string> encode(std::span<const std::uint8_t> pcm, std::vector<std::string>& items);

  std::uint16_t pre_skip() const { return pre_skip_; }
  std::uint64_t granule() const { return granule_; }
  std::uint32_t serial() const { return serial_; }

 private:
  struct Destroy {
    void operator()(OpusEncoder* encoder) const;
  };
  OpusUplink(std::unique_ptr<OpusEncoder, Destroy> encoder, std::uint32_t serial, std::uint16_t pre_skip);

  void write_headers(std::vector<std::string>& items);
  void write_audio_pages(std::span<const std::string> packets, std::string& out);

  std::unique_ptr<OpusEncoder, Destroy> encoder_;
  PcmChunker pending_{2 * kFrameSamples};  // samples not yet in a frame
  std::vector<std::string> packets_;       // this call's packets, reused
  std::uint64_t granule_ = 0;              // 48 kHz samples
  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;  // next page number
  std::uint16_t pre_skip_;      // 48 kHz samples
  bool headers_written_ = false;
};

}  // namespace velm::providers::qwen
