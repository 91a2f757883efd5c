/*
 * Exercises the sample ring from a single thread, so that every count can be predicted exactly.
 * The tests push rising sequences through the producer half and compare what the consumer half
 * returns, which exposes lost, repeated or reordered samples. They cover full and partial writes,
 * wrap-around, the reserve/commit and read/consume pairs, and the release of either half first.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "velm/velm-audio/ring.h"

namespace velm::audio {
namespace {

std::vector<float> iota_samples(std::size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// All 4 slots are usable, with none given up to tell full from empty. A push into the full ring
// returns 0 and leaves the stored samples alone.
TEST(SampleRing, HoldsExactlyItsCapacity) {
  auto [producer, consumer] = make_sample_ring(4);
  EXPECT_EQ(producer.free_slots(), 4u);
  EXPECT_EQ(producer.push(iota_samples(4, 1.0f)), 4u);
  EXPECT_EQ(producer.push(iota_samples(1, 5.0f)), 0u);
  EXPECT_EQ(producer.free_slots(), 0u);
  EXPECT_EQ(consumer.available(), 4u);
  std::vector<float> out(8);
  ASSERT_EQ(consumer.pop(out), 4u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), iota_samples(4, 1.0f));
  EXPECT_EQ(consumer.available(), 0u);
  EXPECT_EQ(producer.free_slots(), 4u);
}

// With 3 of 5 slots taken, a push of 4 stores 10 and 11 and returns 2. The caller has to look at
// the count to know what was left out.
TEST(SampleRing, PartialPushTakesTheLeadingSamples) {
  auto [producer, consumer] = make_sample_ring(5);
  EXPECT_EQ(producer.push(iota_samples(3, 0.0f)), 3u);
  EXPECT_EQ(producer.push(iota_samples(4, 10.0f)), 2u);
  std::vector<float> out(5);
  ASSERT_EQ(consumer.pop(out), 5u);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 10, 11}));
}

// Small uneven steps walk both positions through 2 x capacity several times.
TEST(SampleRing, PositionsWrapWithExactCountsAndOrder) {
  constexpr std::size_t kCapacity = 7;
  auto [producer, consumer] = make_sample_ring(kCapacity);
  float next_in = 0.0f;
  float next_out = 0.0f;
  std::size_t written = 0;
  const std::size_t steps[] = {3, 5, 1, 7, 2, 6, 4};
  // Runs until 84 samples are written, which is 12 laps of the 7 slots.
  for (std::size_t i = 0; written < 3 * kCapacity * 4; ++i) {
    const std::size_t want = steps[i % 7];
    const std::size_t pushed = producer.push(iota_samples(want, next_in));
    // Advances by the accepted count only, so refused samples are generated again by the next push
    // and the sequence has no gaps.
    next_in += static_cast<float>(pushed);
    written += pushed;
    const std::size_t filled = static_cast<std::size_t>(next_in - next_out);
    ASSERT_EQ(consumer.available(), filled);
    ASSERT_EQ(producer.free_slots(), kCapacity - filled);
    // Read sizes are the write sizes shifted by three steps, so the fill level keeps changing.
    std::vector<float> out(steps[(i + 3) % 7]);
    const std::size_t popped = consumer.pop(out);
    for (std::size_t k = 0; k < popped; ++k) ASSERT_EQ(out[k], next_out++);
  }
}

TEST(SampleRing, ReserveFailsWithTheFreeCountAndSplitsAtTheEnd) {
  auto [producer, consumer] = make_sample_ring(6);
  ASSERT_EQ(producer.push(iota_samples(4, 0.0f)), 4u);
  // Leaves one sample, 3.0 in slot 3, and five free slots, with the next write at slot 4.
  consumer.skip(3);
  const auto refused = producer.reserve(6);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), 5u);

  const auto granted = producer.reserve(4);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->first.size(), 2u);  // slots 4 and 5, then 0 and 1
  EXPECT_EQ(granted->second.size(), 2u);
  EXPECT_EQ(consumer.available(), 1u);  // nothing published before commit
  granted->first[0] = 10.0f;
  granted->first[1] = 11.0f;
  granted->second[0] = 12.0f;
  granted->second[1] = 13.0f;
  producer.commit(4);

  // Asking for 10 yields the 5 stored samples: slots 3 to 5 (3, 10, 11) and then slots 0 and 1
  // (12, 13).
  const RingRegions<const float> in = consumer.read(10);
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in.first.size(), 3u);
  EXPECT_EQ(in.first[0], 3.0f);
  EXPECT_EQ(in.second[1], 13.0f);
  consumer.consume(5);
  EXPECT_EQ(consumer.available(), 0u);
}

// Moving a half into a scoped local destroys it at the closing brace while the other half is still
// in use. The last block covers a ring of capacity 0, which accepts nothing.
TEST(SampleRing, EitherHalfMayGoFirst) {
  {
    auto [producer, consumer] = make_sample_ring(8);
    { RingConsumer gone = std::move(consumer); }
    EXPECT_EQ(producer.push(iota_samples(3, 0.0f)), 3u);  // the ring outlives the reader
  }
  {
    auto [producer, consumer] = make_sample_ring(8);
    producer.push(iota_samples(3, 0.0f));
    { RingProducer gone = std::move(producer); }
    EXPECT_EQ(consumer.available(), 3u);  // what was written stays readable
  }
  {
    auto [producer, consumer] = make_sample_ring(0);
    EXPECT_EQ(producer.push(iota_samples(1, 0.0f)), 0u);
    EXPECT_EQ(consumer.available(), 0u);
  }
}

}  // namespace
}  // namespace velm::audio
