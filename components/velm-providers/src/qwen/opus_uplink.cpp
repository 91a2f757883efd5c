/*
 * Encodes a stream of PCM into Opus packets and wraps them in Ogg pages, ready to send as separate
 * items. A session starts with create, which sets up the encoder and derives the pre-skip; after
 * that encode is called for each buffer and writes the two header pages ahead of the first audio.
 * Whole frames become packets, and the packets of one call are then laid out in pages. The page
 * number and the sample position carry over from call to call, so the calls of one stream must be
 * made in order.
 */
#include "qwen/opus_uplink.h"

#include <opus/opus.h>

#include <array>

#include <fmt/format.h>

namespace velm::providers::qwen {

namespace {

// Room for one encoded frame. At 24 kbit/s a 20 ms frame averages 60 bytes, and even a full buffer
// takes only 1500 / 255 + 1 = 6 segments, so one packet can't overflow a page.
constexpr std::size_t kPacketMax = 1500;
// The page header stores the segment count in a single byte.
constexpr std::size_t kMaxSegments = 255;
constexpr std::string_view kVendor = "velmora";
constexpr std::uint8_t kBeginOfStream = 0x02;

// The Ogg checksum: CRC-32 with polynomial 0x04c11db7, not reflected, zero
// start value.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Each entry is the remainder of one byte placed in the top bits and shifted out bit by bit,
    // so that the page checksum can advance a byte at a time.
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kCrc = make_crc_table();

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string opus_failure(std::string_view step, std::string_view call, int code) {
  // Only -1 to -7 are defined Opus errors. Anything else becomes -8, which reads as unknown;
  // without this a null encoder returned with code 0 would be reported as a success.
  if (code > -1 || code < -7) code = -8;
  return fmt::format("opus {}: {}: {}", step, call, opus_strerror(code));
}

// A packet's length is written as a run of 255s closed by a smaller value: 600 bytes give 255,
// 255, 90. An exact multiple still needs the closing value, so 255 bytes give 255, 0 and count as
// two segments.
std::size_t segments_of(std::size_t packet_bytes) { return packet_bytes / 255 + 1; }

}  // namespace

void append_ogg_page(std::string& out, std::uint8_t flags, std::uint64_t granule, std::uint32_t serial,
                     std::uint32_t sequence, std::span<const std::string> packets) {
  // The buffer may already hold earlier pages, so the checksum covers, and is patched in, relative
  // to this page's start. The caller must keep the packets within 255 segments.
  const std::size_t start = out.size();
  out += "OggS";
  out += '\0';  // stream structure version
  out += static_cast<char>(flags);
  put_le(out, granule, 8);
  put_le(out, serial, 4);
  put_le(out, sequence, 4);
  put_le(out, 0, 4);  // checksum, filled in below
  std::size_t segments = 0;
  for (const std::string& packet : packets) segments += segments_of(packet.size());
  out += static_cast<char>(segments);
  for (const std::string& packet : packets) {
    out.append(packet.size() / 255, static_cast<char>(255));
    out += static_cast<char>(packet.size() % 255);
  }
  for (const std::string& packet : packets) out += packet;
  std::uint32_t crc = 0;
  for (std::size_t i = start; i < out.size(); ++i) {
    crc = (crc << 8) ^ kCrc[((crc >> 24) ^ static_cast<std::uint8_t>(out[i])) & 0xff];
  }
  // The checksum is computed while its field is still zero, then stored at offset 22, after 4 + 1
  // + 1 + 8 + 4 + 4 bytes of header.
  for (int i = 0; i < 4; ++i) out[start + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
}

void OpusUplink::Destroy::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

OpusUplink::OpusUplink(std::unique_ptr<OpusEncoder, Destroy> encoder, std::uint32_t serial, std::uint16_t pre_skip)
    : encoder_(std::move(encoder)), serial_(serial), pre_skip_(pre_skip) {
  packets_.reserve(4);
}

std::expected<OpusUplink, ProviderError> OpusUplink::create(std::uint32_t serial) {
  using K = ProviderErrorKind;
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, Destroy> encoder(opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) {
    return std::unexpected(ProviderError{K::Protocol, opus_failure("encoder", "opus_encoder_create", error)});
  }
  error = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kOpusBitrate));
  if (error != OPUS_OK) {
    return std::unexpected(
        ProviderError{K::Protocol, opus_failure("bitrate", "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", error)});
  }
  opus_int32 lookahead = 0;
  error = opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));
  if (error != OPUS_OK) {
    return std::unexpected(
        ProviderError{K::Protocol, opus_failure("lookahead", "opus_encoder_ctl(OPUS_GET_LOOKAHEAD_REQUEST)", error)});
  }
  // The lookahead counts samples at 16 kHz while the header wants 48 kHz, hence the factor 3: 104
  // samples become 312. The result must fit the header's 16-bit field.
  const std::int64_t pre_skip = std::max<std::int64_t>(lookahead, 0) * 3;
  if (pre_skip >= 65536) return std::unexpected(ProviderError{K::Protocol, "opus lookahead out of range"});
  return OpusUplink(std::move(encoder), serial, static_cast<std::uint16_t>(pre_skip));
}

void OpusUplink::write_headers(std::vector<std::string>& items) {
  std::array<std::string, 1> head{"OpusHead"};
  head[0] += '\x01';  // version
  head[0] += '\x01';  // one channel
  put_le(head[0], pre_skip_, 2);
  put_le(head[0], kOpusRate, 4);
  put_le(head[0], 0, 2);  // output gain
  head[0] += '\0';        // channel mapping family
  std::array<std::string, 1> tags{"OpusTags"};
  put_le(tags[0], kVendor.size(), 4);
  tags[0] += kVendor;
  put_le(tags[0], 0, 4);  // no user comments
  // Each header gets a page and an item of its own, with granule 0, and only the first page
  // carries the begin-of-stream flag. They use up page numbers 0 and 1.
  append_ogg_page(items.emplace_back(), kBeginOfStream, 0, serial_, sequence_++, head);
  append_ogg_page(items.emplace_back(), 0, 0, serial_, sequence_++, tags);
  headers_written_ = true;
}

void OpusUplink::write_audio_pages(std::span<const std::string> packets, std::string& out) {
  // All packets of one call share a page unless the lacing table is full.
  std::size_t first = 0;
  std::size_t segments = 0;
  std::uint64_t granule = granule_;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // A page's granule is the position after its last packet, so the full page is written before
    // this packet's step is added. With 300 one-segment packets the first page holds 255 and ends
    // at 244800, the second holds 45 and ends at 288000.
    if (segments + segments_of(packets[i].size()) > kMaxSegments) {
      append_ogg_page(out, 0, granule, serial_, sequence_++, packets.subspan(first, i - first));
      first = i;
      segments = 0;
    }
    segments += segments_of(packets[i].size());
    granule += kGranuleStep;
  }
  append_ogg_page(out, 0, granule, serial_, sequence_++, packets.subspan(first));
  granule_ = granule;
}

std::expected<void, std::string> OpusUplink::encode(std::span<const std::uint8_t> pcm, std::vector<std::string>& items) {
  if (!headers_written_) write_headers(items);
  pending_.append(pcm);
  packets_.clear();
  std::array<opus_int16, kFrameSamples> samples{};
  for (auto frame = pending_.take_chunk(); !frame.empty(); frame = pending_.take_chunk()) {
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      // Joins low and high byte, then reinterprets as signed: 0xff 0xff is 65535 and becomes -1.
      samples[i] = static_cast<opus_int16>(frame[2 * i] | (frame[2 * i + 1] << 8));
    }
    std::string& packet = packets_.emplace_back(kPacketMax, '\0');
    const opus_int32 length = opus_encode(encoder_.get(), samples.data(), static_cast<int>(kFrameSamples),
                                          reinterpret_cast<unsigned char*>(packet.data()), kPacketMax);
    // Leaves before any audio page is written, so this call's earlier packets are not sent and the
    // granule stays put. Header pages may already be in the items.
    if (length < 0) return std::unexpected(opus_failure("encode", "opus_encode", length));
    packet.resize(static_cast<std::size_t>(length));
  }
  if (!packets_.empty()) write_audio_pages(packets_, items.emplace_back());
  return {};
}

}  // namespace velm::providers::qwen
