/*
 * Feeds synthetic audio of constant level into a SpeechSegmenter and checks which pieces come out
 * and where they start and end. The segmenter appends finished pieces to the caller's vector, so a
 * piece that is still open shows up only as a missing entry. Most cases work in whole frames,
 * which lets the expected positions be computed by hand; one repeats the same audio in uneven
 * slices. Positions count samples from the start of the stream.
 */
#include "velm/velm-speaker/segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velm::speaker {
namespace {

// The cases below imply 320 samples of 20 ms each: 10 frames make 3200 samples and 9 frames make
// 180 ms.
constexpr std::size_t kFrame = SpeechSegmenter::kFrame;

struct Feed {
  SpeechSegmenter segmenter;
  std::vector<SpeechPiece> pieces;

  // A constant signal has an rms equal to its level, so the level alone decides whether a frame is
  // loud. Segmenter and pieces persist between calls, so successive calls form one continuous
  // stream.
  void frames(std::size_t count, float level) {
    const std::vector<float> samples(count * kFrame, level);
    segmenter.push(samples, pieces);
  }
};

TEST(SpeechSegmenter, QuietAudioNeverOpensAPiece) {
  // Below the 0.0018 floor of the threshold, whatever the noise floor does.
  for (const float level : {0.0f, 0.0017f}) {
    Feed run;
    run.frames(2000, level);
    run.frames(1, 0.0f);
    EXPECT_TRUE(run.pieces.empty()) << level;
    EXPECT_EQ(run.segmenter.position(), 2001 * kFrame);
  }
}

TEST(SpeechSegmenter, CutsPiecesAtTheirEdges) {
  struct Case {
    const char* name;
    std::size_t loud_frames;
    std::size_t quiet_frames;
    std::size_t expected_pieces;
    std::uint64_t expected_length;  // of the first piece, samples
  };
  const Case cases[] = {
      {"one loud frame is too short", 1, 20, 0, 0},
      {"9 loud frames (180 ms) are too short", 9, 20, 0, 0},
      {"10 loud frames make the shortest piece", 10, 20, 1, 3200},
      {"8 quiet frames do not close it yet", 10, 8, 0, 0},
      {"the 9th quiet frame closes it", 10, 9, 1, 3200},
  };
  for (const Case& c : cases) {
    Feed run;
    // The quiet lead-in moves the expected start to sample 1600, so a start wrongly counted from
    // the piece itself would show.
    run.frames(5, 0.0f);
    run.frames(c.loud_frames, 0.2f);
    run.frames(c.quiet_frames, 0.0f);
    ASSERT_EQ(run.pieces.size(), c.expected_pieces) << c.name;
    if (c.expected_pieces == 0) continue;
    const SpeechPiece& p = run.pieces[0];
    EXPECT_EQ(p.start, 5 * kFrame) << c.name;  // the first loud frame
    EXPECT_EQ(p.end - p.start, c.expected_length) << c.name;
    EXPECT_EQ(p.samples.size(), c.expected_length) << c.name;
    EXPECT_EQ(p.samples.front(), 0.2f) << c.name;
  }
}

TEST(SpeechSegmenter, ShortPausesStayInsideAPieceAndItsSamplesEndAtTheLastLoudFrame) {
  Feed run;
  run.frames(20, 0.2f);
  run.frames(8, 0.0f);   // 160 ms: shorter than the hang-over
  run.frames(20, 0.2f);
  run.frames(9, 0.0f);
  ASSERT_EQ(run.pieces.size(), 1u);
  EXPECT_EQ(run.pieces[0].start, 0u);
  // 20 loud, 8 quiet and 20 loud frames make 48; the closing 9 are not counted.
  EXPECT_EQ(run.pieces[0].end, 48 * kFrame);
  EXPECT_EQ(run.pieces[0].samples.size(), 48 * kFrame);  // the trailing quiet frames are cut off
  // Frame 25 lies in the pause, which covers frames 20 to 27, so the pause is kept as it was
  // pushed.
  EXPECT_EQ(run.pieces[0].samples[25 * kFrame], 0.0f);
}

TEST(SpeechSegmenter, LongSpeechIsCutEveryTenSeconds) {
  Feed run;
  run.frames(600, 0.2f);  // 12 s
  ASSERT_EQ(run.pieces.size(), 1u);
  EXPECT_EQ(run.pieces[0].start, 0u);
  EXPECT_EQ(run.pieces[0].end, 160'000u);
  EXPECT_EQ(run.pieces[0].samples.size(), 160'000u);
  // The cut at frame 500 leaves 100 loud frames in an open piece, which needs these 9 quiet frames
  // to close.
  run.frames(9, 0.0f);
  ASSERT_EQ(run.pieces.size(), 2u);
  EXPECT_EQ(run.pieces[1].start, 160'000u);  // the next loud frame opened the next piece
  EXPECT_EQ(run.pieces[1].end, 600 * kFrame);
}

TEST(SpeechSegmenter, PiecesCutAcrossCallsOfAnySize) {
  // The same audio in odd-sized pushes gives the same pieces.
  std::vector<float> audio;
  for (int burst = 0; burst < 3; ++burst) {
    audio.insert(audio.end(), 30 * kFrame, 0.0f);
    // Bursts of 15, 25 and 35 frames are all above the 10-frame minimum, and the 30 quiet frames
    // around them are enough to close each one.
    audio.insert(audio.end(), (15 + 10 * burst) * kFrame, 0.3f);
  }
  audio.insert(audio.end(), 30 * kFrame, 0.0f);
  SpeechSegmenter whole;
  std::vector<SpeechPiece> expected;
  whole.push(audio, expected);
  ASSERT_EQ(expected.size(), 3u);

  SpeechSegmenter split;
  std::vector<SpeechPiece> pieces;
  std::span<const float> rest(audio);
  // Steps run 1, 8, 57, 400, 799 and so on. The final + 1 keeps them between 1 and 1001, so the
  // loop always advances.
  for (std::size_t step = 1; !rest.empty(); step = step * 7 % 1001 + 1) {
    const std::size_t take = std::min(step, rest.size());
    split.push(rest.first(take), pieces);
    rest = rest.subspan(take);
  }
  ASSERT_EQ(pieces.size(), expected.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].start, expected[i].start);
    EXPECT_EQ(pieces[i].end, expected[i].end);
    EXPECT_EQ(pieces[i].samples, expected[i].samples);
  }
}

TEST(SpeechSegmenter, ASteadyToneStopsBeingSpeechAsTheFloorCreepsUp) {
  // rms 0.05 from the start: loud while 4 x floor (0.00045 rising 0.2 % per
  // frame) stays below it, which lasts about 1,664 frames (33 s).
  Feed run;
  run.frames(2000, 0.05f);
  ASSERT_EQ(run.pieces.size(), 4u);  // three of 10 s, then the rest
  const SpeechPiece& last = run.pieces.back();
  EXPECT_EQ(last.start, 1500 * kFrame);
  // The tone is loud from sample 0, so the end of the last piece also gives the total of loud
  // frames.
  const std::uint64_t loud_frames = last.end / kFrame;
  EXPECT_NEAR(static_cast<double>(loud_frames), 1664.0, 3.0);
  // 0.05 / 4 = 0.0125 is the floor at which the tone stops counting as loud.
  EXPECT_GT(run.segmenter.noise_floor(), 0.0125f);
}

}  // namespace
}  // namespace velm::speaker
