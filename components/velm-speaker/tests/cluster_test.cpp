#include "velm/velm-speaker/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "linkage.h"
#include "naive_linkage.h"

namespace velm::speaker {
namespace {

constexpr std::uint64_t kSecond = 16'000;

std::vector<float> unit(std::vector<float> v) {
  const float n = norm(v);
  for (float& x : v) x /= n;
  return v;
}

// A unit vector at cosine c to (1, 0, 0, 0).
std::vector<float> at_cosine(float c) { return unit({c, std::sqrt(1.0f - c * c), 0.0f, 0.0f}); }

struct Clusterer {
  SpeakerClusterer c;
  std::uint64_t clock = 0;

  explicit Clusterer(ClusterConfig config = {}) : c(config) {}
  // Appends a piece of `seconds` after a short gap.
  void piece(std::vector<float> e, double seconds) {
    const std::uint64_t start = clock + kSecond / 10;
    clock = start + static_cast<std::uint64_t>(seconds * kSecond);
    c.assign(std::move(e), start, clock);
  }
  std::vector<std::uint32_t> speakers() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : c.history()) out.push_back(p.speaker);
    return out;
  }
};

TEST(SpeakerClusterer, TheFirstPieceFoundsSpeakerZeroEvenWhenShort) {
  Clusterer k;
  k.piece(at_cosine(1.0f), 0.3);
  EXPECT_EQ(k.speakers(), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(k.c.speaker_count(), 1u);
  const LabelledPiece& p = k.c.history()[0];
  EXPECT_FALSE(p.is_long);
  EXPECT_FLOAT_EQ(p.weight, 0.3f);
}

TEST(SpeakerClusterer, ALongPieceFoundsASpeakerOnlyBelowTheSimilarityThreshold) {
  // The closest float cosine that the clusterer computes as exactly 0.45.
  float c = 0.45f;
  for (int step = 0; step < 64 && cosine(at_cosine(1.0f), at_cosine(c)) != 0.45f; ++step) {
    c = std::nextafter(c, cosine(at_cosine(1.0f), at_cosine(c)) < 0.45f ? 1.0f : 0.0f);
  }
  ASSERT_EQ(cosine(at_cosine(1.0f), at_cosine(c)), 0.45f);

  struct Case {
    const char* name;
    float cos;
    double seconds;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"1.5 s at 0.44 founds", 0.44f, 1.5, 1},
      {"1.5 s at exactly 0.45 joins", c, 1.5, 0},
      {"exactly 1 s at 0.1 founds", 0.1f, 1.0, 1},
      {"0.8 s joins whatever its cosine", -0.9f, 0.8, 0},
  };
  for (const Case& t : cases) {
    Clusterer k;
    k.piece(at_cosine(1.0f), 2.0);
    k.piece(at_cosine(t.cos), t.seconds);
    EXPECT_EQ(k.c.history()[1].speaker, t.expected) << t.name;
  }
}

TEST(SpeakerClusterer, EqualCosinesGoToTheLowerSpeaker) {
  Clusterer k;
  k.piece(unit({1, 0, 0, 0}), 2.0);
  k.piece(unit({0, 1, 0, 0}), 2.0);
  k.piece(unit({1, 1, 0, 0}), 0.5);  // equally like both; short, so it joins one
  EXPECT_EQ(k.speakers(), (std::vector<std::uint32_t>{0, 1, 0}));
}

TEST(SpeakerClusterer, AReclusteringThatConfirmsTheSpeakersChangesNothing) {
  Clusterer k;
  k.piece(unit({1, 0.1f, 0, 0}), 2.0);
  k.piece(unit({0, 0, 1, 0}), 2.0);
  k.piece(unit({1, 0, 0.1f, 0}), 1.5);
  k.piece(unit({0.1f, 0, 1, 0}), 3.0);
  ASSERT_EQ(k.speakers(), (std::vector<std::uint32_t>{0, 1, 0, 1}));
  const Centroids before = k.c.centroids();
  k.c.recluster();
  EXPECT_EQ(k.speakers(), (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(k.c.centroids(), before);  // not rebuilt: bit for bit the same
}

// a and b are too far apart to be one voice on their own; m lies between
// them, and with it average linkage joins all three.
struct Bridge {
  std::vector<float> a = unit({1, 0, 0, 0});
  std::vector<float> b = unit({0.3f, std::sqrt(0.91f), 0, 0});
  std::vector<float> m;
  Bridge() {
    m = a;
    for (std::size_t i = 0; i < m.size(); ++i) m[i] += b[i];
    m = unit(m);
  }
};

TEST(SpeakerClusterer, AMergedGroupKeepsItsHeaviestSpeakerAndTheOtherNumberIsRetired) {
  const Bridge v;
  Clusterer k;
  k.piece(v.a, 1.0);
  k.piece(v.b, 4.0);  // founds speaker 1, which then carries more weight
  ASSERT_EQ(k.speakers(), (std::vector<std::uint32_t>{0, 1}));
  k.piece(v.m, 1.0);
  EXPECT_EQ(k.speakers(), (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(k.c.speaker_count(), 1u);
  EXPECT_FALSE(k.c.centroids().contains(0));

  // A new voice gets a fresh number, never the retired 0.
  k.piece(unit({0, 0, 1, 0}), 2.0);
  EXPECT_EQ(k.c.history().back().speaker, 2u);
}

TEST(SpeakerClusterer, OnlyTheWindowIsReclustered) {
  // With a window of 2, a has left the window when m arrives, so it keeps its number.
  const Bridge v;
  Clusterer k(ClusterConfig{.window = 2});
  k.piece(v.a, 1.0);
  k.piece(v.b, 4.0);
  k.piece(v.m, 1.0);
  EXPECT_EQ(k.speakers(), (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(k.c.speaker_count(), 2u);
}

TEST(SpeakerClusterer, ShortPiecesFormAGroupOnlyWithEnoughSpeech) {
  struct Case {
    const char* name;
    float min_short_group_seconds;
    double short_seconds;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      // Two short pieces of a new voice (1.8 s together) become a speaker.
      {"enough short speech", 1.6f, 0.9, {0, 0, 1, 1}},
      // 1.2 s together is not enough: they stay with the only group.
      {"too little short speech", 1.6f, 0.6, {0, 0, 0, 0}},
      // Short pieces never group when the grouping is off.
      {"grouping off", std::numeric_limits<float>::infinity(), 0.9, {0, 0, 0, 0}},
  };
  for (const Case& t : cases) {
    Clusterer k(ClusterConfig{.min_short_group_seconds = t.min_short_group_seconds});
    k.piece(unit({1, 0, 0, 0}), 2.0);
    k.piece(unit({1, 0.1f, 0, 0}), 2.0);
    k.piece(unit({0, 0, 1, 0}), t.short_seconds);  // short: joins speaker 0 for now
    k.piece(unit({0, 0, 1, 0.1f}), t.short_seconds);
    EXPECT_EQ(k.speakers(), t.expected) << t.name;
  }
}

TEST(SpeakerClusterer, AWindowWithOneLongEntryNeverReclusters) {
  Clusterer k;
  k.piece(unit({1, 0, 0, 0}), 2.0);
  for (int i = 0; i < 6; ++i) k.piece(unit({0, 0, 1, static_cast<float>(i) / 10}), 0.9);
  EXPECT_EQ(k.speakers(), std::vector<std::uint32_t>(7, 0));
  EXPECT_EQ(k.c.next_speaker(), 1u);
}

TEST(AverageLinkage, MatchesThePlainAlgorithmIncludingTies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % 40;
    // Coarse distances make ties common, so the tie rules are exercised.
    const int levels = round % 2 ? 8 : 1000;
    std::vector<float> d(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const float v = static_cast<float>(rng() % levels) / static_cast<float>(levels - 1 ? levels - 1 : 1) * 1.2f;
        d[i * n + j] = v;
        d[j * n + i] = v;
      }
    }
    const auto expected = testing::naive_average_linkage(d, n, 0.55f);
    std::vector<std::uint32_t> got;
    average_linkage(d, n, 0.55f, got);
    ASSERT_EQ(got, expected) << "round " << round << " n " << n;
  }
}

TEST(VectorMath, CosineOfADegenerateVectorIsMinusOne) {
  const std::vector<float> zero(4, 0.0f);
  EXPECT_EQ(cosine(zero, unit({1, 0, 0, 0})), -1.0f);
  // Lengths differ: the dot runs over the shorter, each norm over its own list.
  EXPECT_FLOAT_EQ(cosine(std::vector<float>{1, 0}, std::vector<float>{1, 0, 1}), 1.0f / std::sqrt(2.0f));
  std::vector<float> long_a(19), long_b(19);
  for (std::size_t i = 0; i < 19; ++i) {
    long_a[i] = static_cast<float>(i);
    long_b[i] = 1.0f;
  }
  EXPECT_EQ(dot(long_a, long_b), 171.0f);
}

}  // namespace
}  // namespace velm::speaker
