// One whole session with polishing through the loopback chat server and
// speaker labels through the test extractor: the meeting plays two voices
// in bursts with pauses, the scripted provider times each item on its audio,
// and each line ends with its speaker and its polished translation, shown
// and stored.
#include <map>

#include "chat_server.h"
#include "engine_fixture.h"
#include "fake_extractor.h"
#include "velm/velm-net/http_client.h"
#include "velm/velm-speaker/labeler.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine::testing {
namespace {

using llm::loopback::ChatServer;
using llm::loopback::Reply;
using speaker::testing::FakeExtractor;

// 48 kHz, looped: 2 s of voice A, 1 s pause, 2 s of voice B, 1 s pause. The
// fake extractor tells the voices by their level.
std::vector<float> two_voices_with_pauses() {
  std::vector<float> clip;
  for (const auto& [level, seconds] : {std::pair{0.1f, 2}, {0.0f, 1}, {0.3f, 2}, {0.0f, 1}}) {
    clip.insert(clip.end(), static_cast<std::size_t>(seconds) * 48'000, level);
  }
  return clip;
}

LabelerOpener fake_labeler() {
  return [](const std::filesystem::path&) -> std::expected<speaker::SpeakerLabeler, speaker::VoiceprintError> {
    const FakeExtractor::Voices voices = {{10, std::vector<float>{1, 0, 0}}, {30, std::vector<float>{0, 1, 0}}};
    return speaker::SpeakerLabeler(std::make_unique<FakeExtractor>(3, voices));
  };
}

TEST_F(EngineFixture, OneSessionPolishesAndLabelsItsLines) {
  ChatServer chat;
  chat.push_reply(Reply::answer("Polished first."));
  chat.push_reply(Reply::answer("Polished second."));
  credentials_->set(ProviderKind::openai, {{"apiKey", "sk-polish"}, {"baseUrl", chat.base_url()}});
  auto openai = std::make_shared<ScriptedProvider>(ProviderKind::openai);
  auto far = openai->accept_next();
  providers_[ProviderKind::openai] = openai;
  backend_ = std::make_shared<audio::FakeBackend>(clock_, false, two_voices_with_pauses());
  EngineConfig config;
  config.http = net::make_curl_http_client();
  config.voiceprint_model = "voiceprint.onnx";
  config.open_labeler = fake_labeler();
  make_engine(std::move(config));
  StartSessionRequest r = request(true);
  r.channels.speak_mode = SpeakMode::off;
  ASSERT_TRUE(run(engine_->start_session(r)));

  // Six and a half seconds of the meeting reach the provider and the label
  // thread; the provider takes what it is sent.
  for (int i = 0; i < 13; ++i) {
    advance(500ms);
    (void)far->uplink_buffers();
  }
  // Its two items, timed on the audio it received.
  const auto item = [&](const std::string& id, const std::string& source, const std::string& target,
                        std::uint64_t start_ms, std::uint64_t end_ms) {
    EXPECT_TRUE(far->play(providers::event::SourceText{std::nullopt, true, std::nullopt, id, source}));
    EXPECT_TRUE(far->play(providers::event::SpeechSpan{start_ms, id, end_ms}));
    EXPECT_TRUE(far->play(providers::event::TargetText{true, std::nullopt, id, target}));
    EXPECT_TRUE(far->play(providers::event::ItemDone{id}));
  };
  item("a", "第一句", "first line", 0, 2000);
  item("b", "第二句", "second line", 3000, 5000);
  advance(100ms);  // the polish requests run on the blocking pool, which the clock waits for

  // The speaker-label thread is a real thread: its labels come when it is done.
  const auto shown = [&] {
    std::map<std::string, std::pair<std::string, std::string>> last;  // id -> (speaker, polished)
    for (const store::Segment& s : sink_->of<store::Segment>()) {
      auto& [speaker_id, polished] = last[s.id];
      if (s.speaker) speaker_id = s.speaker->id;
      if (s.polished_target) polished = *s.polished_target;
    }
    return last;
  };
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"them-1", {"v1", "Polished first."}}, {"them-2", {"v2", "Polished second."}}};
  EXPECT_TRUE(wait_until([&] { return shown() == expected; })) << "the labels or the polish did not reach the UI";

  ASSERT_TRUE(run(engine_->stop_session()));
  EXPECT_EQ(chat.request_count(), 2u);
  auto request = chat.next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers["authorization"], "Bearer sk-polish");

  auto meetings = store::list_meetings(*store_, {10, 0, std::nullopt});
  ASSERT_TRUE(meetings);
  ASSERT_EQ(meetings->items.size(), 1u);
  auto stored = store::load_segments(*store_, meetings->items.front().id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  for (const store::Segment& s : *stored) {
    ASSERT_TRUE(s.speaker) << s.id;
    EXPECT_EQ(std::pair(s.speaker->id, s.polished_target.value_or("")), expected.at(s.id));
  }
  EXPECT_EQ(store::count_speakers(*stored), 2u);
}

}  // namespace
}  // namespace velm::engine::testing
