// The sherpa-onnx extractor with the real library (scripts/setup-sherpa-onnx)
// and tiny models made by Debian's python3-onnx. A missing library fails
// these tests: it means the set-up did not run.
#include "velm/velm-speaker/sherpa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "velm/velm-speaker/labeler.h"

// When ONNX Runtime refuses a model, the library loses the 8-byte handle it
// had allocated for the extractor; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:SherpaOnnxCreateSpeakerEmbeddingExtractor\n"; }

namespace velm::speaker {
namespace {

namespace fs = std::filesystem;

class SherpaExtractor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("velm-speaker-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(sherpa_library_path()))
        << "sherpa-onnx library missing at " << sherpa_library_path() << ": run scripts/setup-sherpa-onnx";
  }

  // Debian's python3 (python3-onnx), whatever python3 comes first in PATH.
  static fs::path make_model(const std::string& name, const std::string& options = "") {
    const fs::path out = *dir_ / name;
    const std::string command =
        "/usr/bin/python3 " VELM_TEST_MODEL_SCRIPT " '" + out.string() + "' " + options;
    EXPECT_EQ(std::system(command.c_str()), 0) << command << " (needs the python3-onnx package)";
    return out;
  }

  static std::vector<float> tone(double hz, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * kSampleRate));
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kSampleRate));
    }
    return out;
  }

  static fs::path* dir_;
};
fs::path* SherpaExtractor::dir_ = nullptr;

TEST_F(SherpaExtractor, LoadsEmbedsAndDestroys) {
  const fs::path model = make_model("voiceprint.onnx");
  auto extractor = open_sherpa_extractor(model);
  ASSERT_TRUE(extractor.has_value()) << voiceprint_error_display(extractor.error());
  EmbeddingExtractor& x = **extractor;
  EXPECT_EQ(x.dim(), 20);

  auto low = x.embed(tone(300, 1.0));
  auto high = x.embed(tone(2000, 1.0));
  auto low_again = x.embed(tone(310, 0.5));
  ASSERT_TRUE(low && high && low_again);
  ASSERT_EQ(low->size(), 20u);
  EXPECT_LT(cosine(*low, *high), 0.2f);
  EXPECT_GT(cosine(*low, *low_again), 0.9f);

  // A few milliseconds give no feature frame to embed.
  auto tiny = x.embed(tone(300, 0.0025));
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error(), EmbedError::piece_too_short);
}

TEST_F(SherpaExtractor, TheLabelerTellsTwoVoicesApart) {
  auto labeler = SpeakerLabeler::open(make_model("labels.onnx"));
  ASSERT_TRUE(labeler.has_value()) << voiceprint_error_display(labeler.error());
  std::vector<float> stream;
  for (const double hz : {300.0, 2000.0, 320.0}) {
    const auto voice = tone(hz, 1.5);
    stream.insert(stream.end(), voice.begin(), voice.end());
    stream.insert(stream.end(), kSampleRate / 2, 0.0f);
  }
  EXPECT_EQ(labeler->push_audio(stream), 3u);
  ASSERT_EQ(labeler->history().size(), 3u);
  EXPECT_EQ(labeler->history()[0].speaker, 0u);
  EXPECT_EQ(labeler->history()[1].speaker, 1u);
  EXPECT_EQ(labeler->history()[2].speaker, 0u);
}

TEST_F(SherpaExtractor, RefusesModelsThatWouldCrashTheLibrary) {
  // Well-formed ONNX without the speaker metadata: the library would end
  // the process at the first call.
  const fs::path bare = make_model("bare.onnx", "--no-metadata");
  auto refused = open_sherpa_extractor(bare);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(voiceprint_error_display(refused.error()),
            "voiceprint model not loaded: cannot load " + bare.string() + ": model metadata lacks \"framework\"");

  const fs::path junk = *dir_ / "junk.onnx";
  std::ofstream(junk) << "not a model at all\n";
  refused = open_sherpa_extractor(junk);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("cannot load " + junk.string() + ": not an ONNX model"))
      << refused.error().message;
}

TEST_F(SherpaExtractor, AModelTheRuntimeRejectsIsNotLoadedRatherThanFatal) {
  // Right metadata, but a graph ONNX Runtime refuses (an operator that does
  // not exist): the library throws, which must end as "cannot load".
  const fs::path good = make_model("good.onnx");
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = bytes.find("Softmax");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 7, "Softmix");
  const fs::path broken = *dir_ / "broken.onnx";
  std::ofstream(broken, std::ios::binary) << bytes;
  auto refused = open_sherpa_extractor(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "cannot load " + broken.string());
}

TEST(SherpaLibrary, AMissingLibraryTurnsLabelsOffWithAClearError) {
  const char* saved = std::getenv("VELM_SHERPA_ONNX_LIB");
  const std::string keep = saved ? saved : "";
  ::setenv("VELM_SHERPA_ONNX_LIB", "/nonexistent/libsherpa-onnx-c-api.so", 1);
  auto refused = open_sherpa_extractor("/nonexistent/model.onnx");
  if (saved) {
    ::setenv("VELM_SHERPA_ONNX_LIB", keep.c_str(), 1);
  } else {
    ::unsetenv("VELM_SHERPA_ONNX_LIB");
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("speaker-embedding library unavailable")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("/nonexistent/libsherpa-onnx-c-api.so"), std::string::npos);
}

}  // namespace
}  // namespace velm::speaker
