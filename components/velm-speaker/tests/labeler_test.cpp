/*
 * Drives the labeler from raw audio to numbered speakers, with a fake extractor in place of a real
 * model. Each voice is a constant sample level, which the fake turns into a chosen embedding or
 * error, and stretches of zeros separate the pieces. The tests check piece counts, positions,
 * speaker numbers and scaling, and that opening a path that is not a file fails.
 */
#include "velm/velm-speaker/labeler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "fake_extractor.h"

namespace velm::speaker {
namespace {

using testing::FakeExtractor;

std::vector<float> audio(double seconds, float level) {
  return std::vector<float>(static_cast<std::size_t>(seconds * kSampleRate), level);
}

TEST(SpeakerLabeler, LabelsTheVoicesOfAStreamInTheOrderHeard) {
  // The keys are the level times 100, so audio at 0.1 finds entry 10 and audio at 0.3 finds entry
  // 30.
  auto fake = std::make_unique<FakeExtractor>(
      3, FakeExtractor::Voices{{10, std::vector<float>{2, 0, 0}}, {30, std::vector<float>{0, 0, 5}}});
  SpeakerLabeler labeler(std::move(fake));
  EXPECT_EQ(labeler.push_audio(audio(0.5, 0.0f)), 0u);
  EXPECT_EQ(labeler.push_audio(audio(2.0, 0.1f)), 0u);  // still open
  EXPECT_EQ(labeler.push_audio(audio(0.5, 0.0f)), 1u);
  std::vector<float> two = audio(1.5, 0.3f);
  const auto gap = audio(0.5, 0.0f);
  two.insert(two.end(), gap.begin(), gap.end());
  const auto again = audio(1.5, 0.1f);
  two.insert(two.end(), again.begin(), again.end());
  two.insert(two.end(), gap.begin(), gap.end());
  // One push can complete several pieces; the return value counts those finished in this call.
  EXPECT_EQ(labeler.push_audio(two), 2u);

  const auto& history = labeler.history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].speaker, 0u);
  EXPECT_EQ(history[1].speaker, 1u);
  EXPECT_EQ(history[2].speaker, 0u);
  // Positions count samples from the start of the stream: 0.5 s of silence is 8,000, and 2 s of
  // voice end at 40,000, without the quiet that closed the piece.
  EXPECT_EQ(history[0].start, 8'000u);
  EXPECT_EQ(history[0].end, 40'000u);
  EXPECT_EQ(history[1].embedding, (std::vector<float>{0, 0, 1}));  // scaled to unit length
  EXPECT_EQ(labeler.speaker_count(), 2u);
}

TEST(SpeakerLabeler, PiecesWithoutAUsableEmbeddingAreSkippedButCounted) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto fake = std::make_unique<FakeExtractor>(
      2, FakeExtractor::Voices{{10, std::unexpected(EmbedError::piece_too_short)},
                               {20, std::vector<float>{0, 0}},     // zero length
                               {30, std::vector<float>{nan, 1}},   // not finite
                               {40, std::vector<float>{3, 4, 9}},  // longer than the model says: cut
                               {50, std::vector<float>{}}});       // shorter: padded, so zero
  // Moving the unique_ptr does not move the object, so this reference stays usable while the
  // labeler owns the fake.
  FakeExtractor& calls = *fake;
  SpeakerLabeler labeler(std::move(fake));
  std::vector<float> stream;
  // Level 0.6 has no entry, so the fake reports no embedding. The usable 0.4 comes last, which
  // shows that the skipped pieces used up no speaker number.
  for (const float level : {0.1f, 0.2f, 0.3f, 0.5f, 0.6f, 0.4f}) {
    const auto voice = audio(1.2, level);
    const auto gap = audio(0.5, 0.0f);
    stream.insert(stream.end(), voice.begin(), voice.end());
    stream.insert(stream.end(), gap.begin(), gap.end());
  }
  EXPECT_EQ(labeler.push_audio(stream), 6u);
  EXPECT_EQ(calls.calls, 6);
  ASSERT_EQ(labeler.history().size(), 1u);  // only the 0.4 voice
  // {3, 4, 9} is cut to {3, 4}, whose length is 5.
  EXPECT_EQ(labeler.history()[0].embedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(labeler.history()[0].speaker, 0u);
}

TEST(SpeakerLabeler, OpeningSomethingThatIsNotAFileFails) {
  const auto dir = std::filesystem::temp_directory_path();
  // A missing path and an existing directory must give the same message.
  for (const std::filesystem::path& path : {dir / "velm-no-such-model.onnx", dir}) {
    auto opened = SpeakerLabeler::open(path);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(voiceprint_error_display(opened.error()),
              "voiceprint model not loaded: " + path.string() + " not found");
  }
}

}  // namespace
}  // namespace velm::speaker
