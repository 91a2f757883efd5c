#include <gtest/gtest.h>

#include "gemini/session.h"
#include "gemini/provider.h"
#include "gemini/messages.h"
#include "kit/base64.h"

namespace velm::providers::gemini {
namespace {

using namespace std::chrono_literals;

GeminiSessionConfig config_ja_en() {
  GeminiSessionConfig c;
  c.endpoint = "ws://127.0.0.1:1/x?key=k";
  c.target_language_code = "en";
  c.input_language_codes = {"ja"};
  c.echo_target_language = false;
  c.extended = true;
  return c;
}

TEST(GeminiMessages, SetupTextsExtendedMinimalAndHandle) {
  const std::string head =
      R"({"setup":{"model":"models/gemini-3.5-live-translate-preview","generationConfig":{"responseModalities":["AUDIO"],)"
      R"("translationConfig":{"targetLanguageCode":"en","echoTargetLanguage":false}},)"
      R"("inputAudioTranscription":{"languageCodes":["ja"]},"outputAudioTranscription":{})";
  GeminiSessionConfig c = config_ja_en();
  EXPECT_EQ(gemini_message_json(setup_message(c, std::nullopt)),
            head + R"(,"sessionResumption":{},"contextWindowCompression":{"slidingWindow":{}}}})");
  // A handle is escaped; the minimal set-up never carries it.
  EXPECT_EQ(gemini_message_json(setup_message(c, std::string("h\"\\1"))),
            head + R"(,"sessionResumption":{"handle":"h\"\\1"},"contextWindowCompression":{"slidingWindow":{}}}})");
  c.extended = false;
  EXPECT_EQ(gemini_message_json(setup_message(c, std::string("h1"))), head + "}}");
  // Auto-detect leaves the language list out; the "me" side echoes.
  c.input_language_codes.clear();
  c.echo_target_language = true;
  const std::string text = gemini_message_json(setup_message(c, std::nullopt));
  EXPECT_NE(text.find(R"("echoTargetLanguage":true}},"inputAudioTranscription":{},"outputAudioTranscription":{}}})"),
            std::string::npos)
      << text;
}

TEST(GeminiMessages, RealtimeInputForms) {
  EXPECT_EQ(gemini_message_json(RealtimeInput{Blob{"audio/pcm;rate=16000", "AAE="}, std::nullopt}),
            R"({"realtimeInput":{"audio":{"mimeType":"audio/pcm;rate=16000","data":"AAE="}}})");
  EXPECT_EQ(gemini_message_json(RealtimeInput{std::nullopt, true}), R"({"realtimeInput":{"audioStreamEnd":true}})");
  EXPECT_EQ(gemini_message_json(RealtimeInput{}), R"({"realtimeInput":{}})");
  EXPECT_EQ(gemini_message_json(RealtimeInput{Blob{std::nullopt, ""}, std::nullopt}),
            R"({"realtimeInput":{"audio":{"mimeType":null,"data":""}}})");
  // The fast chunk writer gives the same text as the general one.
  for (std::vector<std::uint8_t> pcm : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 1},
                                        std::vector<std::uint8_t>{1, 2, 3, 250, 251}}) {
    std::string fast;
    gemini_audio_chunk_json(pcm, fast);
    std::string data;
    base64_encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()), data);
    EXPECT_EQ(fast, gemini_message_json(RealtimeInput{Blob{"audio/pcm;rate=16000", data}, std::nullopt}));
  }
}

TEST(GeminiMessages, ServerMessageReading) {
  struct Case {
    std::string text;
    bool ok;
    bool setup_complete = false;
  };
  const Case cases[] = {
      {R"({"setupComplete":{}})", true, true},
      {R"( {"setupComplete":true})", true, true},
      {R"({"setupComplete":null})", true, false},
      {R"({})", true, false},
      {R"({"somethingNew":{"a":[1,2]},"other":[{}]})", true, false},
      {R"({"serverContent":{"turnComplete":null}})", false},
      {R"({"serverContent":{"modelTurn":{"parts":null}}})", false},
      {R"({"serverContent":{"outputTranscription":{"text":null}}})", false},
      {R"({"setupComplete":{},"setupComplete":{}})", false},
      {R"({"goAway":{"timeLeft":5}})", false},
      {R"({"setupComplete":{}} x)", false},
      {R"([)", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    auto m = parse_server_message(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m) {
      EXPECT_EQ(m->setup_complete, c.setup_complete) << c.text;
    }
  }

  auto empty = parse_server_message(R"({"serverContent":{}})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->server_content->turn_complete || empty->server_content->generation_complete ||
               empty->server_content->interrupted);

  auto full = parse_server_message(
      R"({"serverContent":{"modelTurn":{"parts":[{"text":"hi"},{"inlineData":{"mimeType":"audio/pcm","data":"AA=="}}]},)"
      R"("turnComplete":true,"inputTranscription":{"text":"a","languageCode":"ja"},"outputTranscription":{}},)"
      R"("sessionResumptionUpdate":{"newHandle":"h"},"goAway":{"timeLeft":"3s"}})");
  ASSERT_TRUE(full) << full.error();
  const ServerContent& content = *full->server_content;
  ASSERT_EQ(content.model_turn->parts.size(), 2u);
  EXPECT_FALSE(content.model_turn->parts[0].inline_data);
  EXPECT_EQ(content.model_turn->parts[1].inline_data->data, "AA==");
  EXPECT_TRUE(content.turn_complete);
  EXPECT_EQ(content.input_transcription->language_code, "ja");
  EXPECT_EQ(content.output_transcription->text, "");
  EXPECT_EQ(full->session_resumption_update->new_handle, "h");
  EXPECT_FALSE(full->session_resumption_update->resumable);
  EXPECT_EQ(full->go_away->time_left, "3s");
}

TEST(GeminiMessages, TimeLeft) {
  EXPECT_EQ(parse_time_left(" 12.5s "), std::chrono::nanoseconds(12'500'000'000));
  EXPECT_EQ(parse_time_left("0s"), std::chrono::nanoseconds(0));
  for (std::string_view bad : {"12", "12ms", "-1s", "s", "", "infs", "nans", "0x10s", "1e400s", "1e300s", "soon"}) {
    EXPECT_EQ(parse_time_left(bad), std::nullopt) << bad;
  }
}

TEST(GeminiMessages, ServiceLanguageCodes) {
  const std::pair<std::string_view, std::optional<Language>> cases[] = {
      {"zh-HK", Language::yue}, {"YUE", Language::yue},       {"yue-Hant", Language::yue}, {"zh-yue", Language::yue},
      {"cmn-Hans-CN", Language::zh}, {"zh", Language::zh},   {"pt-BR", Language::pt},     {"in", Language::id},
      {"en_US", Language::en},  {"yue_HK", std::nullopt},    {"xx", std::nullopt},        {"hi", std::nullopt},
  };
  for (const auto& [code, language] : cases) EXPECT_EQ(language_from_service_code(code), language) << code;
  EXPECT_EQ(gemini_language_code(Language::zh), "zh-Hans");
  EXPECT_EQ(gemini_language_code(Language::pt), "pt-BR");
  EXPECT_EQ(gemini_language_code(Language::ja), "ja");
}

}  // namespace
}  // namespace velm::providers::gemini
