#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velm/velm-audio/mixer.h"
#include "velm/velm-audio/ring.h"

namespace velm::audio {
namespace {

// Sample k of the test stream: exact in float and inside the mixer's clamp.
float sample_at(std::uint64_t k) { return static_cast<float>(k % (1u << 24)) / 16'777'216.0f; }

// A producer thread and a consumer thread move a counted stream through a
// small ring in uneven steps, through every API of each half; every sample
// must arrive once and in order.
TEST(SampleRingThreads, StreamArrivesIntactUnderLoad) {
  constexpr std::uint64_t kTotal = 2'000'000;
  auto [producer, consumer] = make_sample_ring(1'021);
  std::thread writer([p = std::move(producer)]() mutable {
    std::uint64_t next = 0;
    std::vector<float> block(700);
    for (std::size_t step = 0; next < kTotal; ++step) {
      const std::size_t want = std::min<std::uint64_t>(1 + (step * 37) % 700, kTotal - next);
      if (step % 2 == 0) {
        for (std::size_t i = 0; i < want; ++i) block[i] = sample_at(next + i);
        next += p.push(std::span(block).first(want));
      } else if (auto slots = p.reserve(want)) {
        for (std::size_t i = 0; i < slots->first.size(); ++i) slots->first[i] = sample_at(next + i);
        for (std::size_t i = 0; i < slots->second.size(); ++i) {
          slots->second[i] = sample_at(next + slots->first.size() + i);
        }
        p.commit(want);
        next += want;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t expected = 0;
  std::uint64_t errors = 0;
  std::vector<float> block(900);
  for (std::size_t step = 0; expected < kTotal; ++step) {
    const std::size_t want = 1 + (step * 53) % 900;
    if (step % 2 == 0) {
      const std::size_t got = consumer.pop(std::span(block).first(want));
      for (std::size_t i = 0; i < got; ++i) errors += block[i] != sample_at(expected++);
      if (got == 0) std::this_thread::yield();
    } else {
      const RingRegions<const float> in = consumer.read(want);
      for (const float s : in.first) errors += s != sample_at(expected++);
      for (const float s : in.second) errors += s != sample_at(expected++);
      consumer.consume(in.size());
    }
  }
  writer.join();
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(consumer.available(), 0u);
}

// The capture and playback ends on their own threads: a FanOut feeding two
// rings, a Mixer at unity gain draining one, the test draining the other.
TEST(SampleRingThreads, FanOutAndMixerOnTheirOwnThreads) {
  constexpr std::uint64_t kFrames = 4'000;
  constexpr std::size_t kFrame = 480;
  auto [to_mixer, mixer_in] = make_sample_ring(24'000);
  auto [to_reader, reader_in] = make_sample_ring(24'000);
  FanOut fan_out;
  fan_out.outputs.push_back(std::move(to_mixer));
  fan_out.outputs.push_back(std::move(to_reader));
  auto counters = fan_out.counters;
  Mixer mixer;
  mixer.sources.emplace_back(std::move(mixer_in), std::make_shared<SharedGain>(1.0f));
  std::atomic<bool> capture_done{false};

  std::thread capture([fan_out = std::move(fan_out), &capture_done]() mutable {
    std::vector<float> frame(kFrame);
    for (std::uint64_t f = 0; f < kFrames; ++f) {
      for (std::size_t i = 0; i < kFrame; ++i) frame[i] = sample_at(f * kFrame + i + 1);
      // Wait for room so that nothing is dropped and the streams stay checkable.
      while (fan_out.outputs[0].free_slots() < kFrame || fan_out.outputs[1].free_slots() < kFrame) {
        std::this_thread::yield();
      }
      fan_out_push(fan_out, frame, f);
    }
    capture_done = true;
  });
  std::uint64_t mixed = 0;
  std::uint64_t mixer_errors = 0;
  std::thread playback([mixer = std::move(mixer), &mixed, &mixer_errors, &capture_done]() mutable {
    std::vector<float> out(kFrame);
    while (mixed < kFrames * kFrame) {
      const bool last_chance = capture_done.load();
      mix_into(mixer, out);
      // Samples are never 0, so a 0 marks the silent tail of an underrun.
      for (const float s : out) {
        if (s == 0.0f) break;
        mixer_errors += s != sample_at(++mixed);
      }
      if (last_chance && mixer.sources[0].consumer.available() == 0) break;
    }
  });
  std::uint64_t read = 0;
  std::uint64_t reader_errors = 0;
  std::vector<float> block(333);
  while (read < kFrames * kFrame) {
    const std::size_t got = reader_in.pop(block);
    for (std::size_t i = 0; i < got; ++i) reader_errors += block[i] != sample_at(++read);
    if (got == 0) std::this_thread::yield();
  }
  capture.join();
  playback.join();
  EXPECT_EQ(reader_errors, 0u);
  EXPECT_EQ(mixer_errors, 0u);
  EXPECT_EQ(mixed, kFrames * kFrame);
  EXPECT_EQ(counters->dropped.load(), 0u);
  EXPECT_EQ(counters->samples.load(), kFrames * kFrame);
  EXPECT_EQ(counters->last_timestamp_ns.load(), kFrames - 1);
}

// Both halves released at the same moment from two threads: exactly one of
// them frees the ring (ASan and TSan watch for a double free or a leak).
TEST(SampleRingThreads, HalvesReleasedConcurrently) {
  for (int round = 0; round < 300; ++round) {
    auto [producer, consumer] = make_sample_ring(64);
    producer.push(std::vector<float>(10, 1.0f));
    std::atomic<bool> go{false};
    std::thread a([p = std::move(producer), &go]() mutable {
      while (!go) {}
      RingProducer gone = std::move(p);
    });
    std::thread b([c = std::move(consumer), &go]() mutable {
      while (!go) {}
      RingConsumer gone = std::move(c);
    });
    go = true;
    a.join();
    b.join();
  }
}

}  // namespace
}  // namespace velm::audio
