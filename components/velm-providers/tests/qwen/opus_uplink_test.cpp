/*
 * Feeds 16 kHz PCM to one OpusUplink per test and reads the strings it appends to a vector back as
 * Ogg pages. The uplink carries state from one encode call to the next: two header pages precede
 * the first audio, then the page sequence, the granule and any samples short of a frame run on, so
 * the order of the calls decides the expected numbers. The last test also puts the packets through
 * libopus and compares the sound with what was sent.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <numbers>

#include "ogg_reader.h"
#include "qwen/opus_uplink.h"

namespace velm::providers::qwen {
namespace {

using testing::read_pages;

// `ms` of a 440 Hz tone, 16-bit LE at 16 kHz, continuing at sample `from`.
std::vector<std::uint8_t> tone(int ms, std::size_t from = 0) {
  std::vector<std::uint8_t> pcm;
  // 16 samples make a millisecond, so 20 ms is 320 samples or 640 bytes. The phase follows the
  // absolute index, so buffers with consecutive `from` values join without a jump.
  for (std::size_t i = from; i < from + static_cast<std::size_t>(ms) * 16; ++i) {
    const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
    pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return pcm;
}

TEST(QwenOpusUplink, HeadersThenOnePagePerBufferWithGranulesInFortyEightKilohertz) {
  auto uplink = OpusUplink::create(0x11223344);
  ASSERT_TRUE(uplink.has_value()) << uplink.error().display();
  std::vector<std::string> items;
  ASSERT_TRUE(uplink->encode(tone(20), items).has_value());
  ASSERT_EQ(items.size(), 3u);  // OpusHead, OpusTags, audio

  const auto head = read_pages(items[0]);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_TRUE(head[0].checksum_ok);
  EXPECT_EQ(head[0].flags, 0x02);  // begin of stream
  EXPECT_EQ(head[0].granule, 0u);
  EXPECT_EQ(head[0].serial, 0x11223344u);
  EXPECT_EQ(head[0].sequence, 0u);
  ASSERT_EQ(head[0].packets.size(), 1u);
  const std::string& id = head[0].packets[0];
  ASSERT_EQ(id.size(), 19u);
  EXPECT_EQ(id.substr(0, 8), "OpusHead");
  EXPECT_EQ(id[8], 1);   // version
  EXPECT_EQ(id[9], 1);   // channels
  EXPECT_EQ(testing::read_le(id, 10, 2), uplink->pre_skip());
  EXPECT_GT(uplink->pre_skip(), 0u);
  EXPECT_EQ(uplink->pre_skip() % 3, 0u);  // the look-ahead in 16 kHz samples, times three
  EXPECT_EQ(testing::read_le(id, 12, 4), 16000u);
  EXPECT_EQ(testing::read_le(id, 16, 2), 0u);
  EXPECT_EQ(id[18], 0);

  const auto tags = read_pages(items[1]);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_TRUE(tags[0].checksum_ok);
  EXPECT_EQ(tags[0].sequence, 1u);
  // The length is explicit because the text holds NUL bytes, which would end a plain C string: 8 +
  // 4 + 7 + 4 = 23.
  EXPECT_EQ(tags[0].packets.at(0), std::string("OpusTags\x07\0\0\0velmora\0\0\0\0", 23));

  const auto audio = read_pages(items[2]);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_TRUE(audio[0].checksum_ok);
  EXPECT_EQ(audio[0].flags, 0);
  EXPECT_EQ(audio[0].sequence, 2u);
  EXPECT_EQ(audio[0].packets.size(), 1u);
  // 20 ms counted at 48 kHz; the pre-skip is not taken off.
  EXPECT_EQ(audio[0].granule, 960u);

  // Later buffers: one item each; 19 ms is not a whole frame and waits.
  items.clear();
  // 608 bytes are 304 samples, 16 short of the 320 in a frame.
  ASSERT_TRUE(uplink->encode(std::vector<std::uint8_t>(608, 0), items).has_value());
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(uplink->encode(tone(20), items).has_value());
  ASSERT_EQ(items.size(), 1u);
  const auto next = read_pages(items[0]);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].packets.size(), 1u);  // 304 samples stay pending
  EXPECT_EQ(next[0].granule, 1920u);
  EXPECT_EQ(next[0].sequence, 3u);
}

TEST(QwenOpusUplink, CommitSilenceIsSixtyPacketsOnOnePage) {
  auto uplink = OpusUplink::create(1);
  ASSERT_TRUE(uplink.has_value());
  std::vector<std::string> items;
  // 38400 bytes are 19200 samples or 1.2 s: 60 frames of 20 ms, hence a granule of 60 * 960 =
  // 57600.
  ASSERT_TRUE(uplink->encode(std::vector<std::uint8_t>(38400, 0), items).has_value());
  ASSERT_EQ(items.size(), 3u);
  const auto pages = read_pages(items[2]);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].packets.size(), 60u);
  EXPECT_EQ(pages[0].granule, 57600u);
}

TEST(QwenOpusUplink, OddBytesCarryIntoTheNextBufferAndTheToneSurvivesDecoding) {
  auto uplink = OpusUplink::create(7);
  ASSERT_TRUE(uplink.has_value());
  // One second of tone in buffers of odd length.
  const std::vector<std::uint8_t> pcm = tone(1000);
  std::vector<std::string> items;
  // An odd 641 bytes cuts a sample in two, so its low byte has to wait for the high byte in the
  // next buffer; losing it would misalign the samples that follow.
  for (std::size_t at = 0; at < pcm.size(); at += 641) {
    const std::size_t n = std::min<std::size_t>(641, pcm.size() - at);
    ASSERT_TRUE(uplink->encode(std::span(pcm).subspan(at, n), items).has_value());
  }
  EXPECT_EQ(uplink->granule(), 50u * 960u);

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(16000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<std::int16_t> decoded;
  std::vector<std::int16_t> frame(320);
  // The first two items are the header pages, which are not audio for the decoder.
  for (std::size_t i = 2; i < items.size(); ++i) {
    for (const auto& page : read_pages(items[i])) {
      ASSERT_TRUE(page.checksum_ok);
      for (const auto& packet : page.packets) {
        const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                                  static_cast<opus_int32>(packet.size()), frame.data(), 320, 0);
        ASSERT_EQ(n, 320);
        decoded.insert(decoded.end(), frame.begin(), frame.end());
      }
    }
  }
  opus_decoder_destroy(decoder);
  ASSERT_EQ(decoded.size(), 16000u);
  // Against the sent tone, shifted by the encoder's delay: strongly alike.
  const std::size_t delay = uplink->pre_skip() / 3;
  // Dividing by both energies makes the score independent of volume: 1.0 means the same shape, 0
  // means unrelated.
  double dot = 0, sent = 0, got = 0;
  // Leaves out the first 100 ms, where the codec is still settling; the bound keeps i + delay
  // inside the decoded samples.
  for (std::size_t i = 1600; i + delay < decoded.size(); ++i) {
    const double a = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    const double b = decoded[i + delay];
    dot += a * b;
    sent += a * a;
    got += b * b;
  }
  EXPECT_GT(dot / std::sqrt(sent * got), 0.9);
}

}  // namespace
}  // namespace velm::providers::qwen
