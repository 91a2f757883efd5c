/*
 * Pins down the Qwen wire format in both directions: the exact JSON written for client events, and
 * the typed variants that server events are parsed into. On the way out, unset optional fields are
 * left out entirely. On the way in, an unknown type is tolerated as Other, but a known type with
 * missing or wrong fields is refused with an error that names it.
 */
#include <gtest/gtest.h>

#include "qwen/messages.h"

namespace velm::providers::qwen {
namespace {

// Compares whole strings, so the order of the keys is part of what is tested. Fields are set here
// in a different order from the one in which they are written.
TEST(QwenClientEvents, ExactTexts) {
  SessionConfig mic;
  mic.output_modalities = std::vector<std::string>{"text", "audio"};
  // 0.5 is exact in a float, so it prints as 0.5. A threshold like 0.1 could show extra digits if
  // it were widened to double before printing.
  mic.audio_input = AudioInput{AudioFormat{"opus", 16000}, TurnDetection{"server_vad", 0.5f}};
  mic.voice = "default";
  mic.enable_voice_clone = true;
  mic.voice_clone_options = VoiceCloneOptions{"once"};
  // The phrases are given with b first but written with a first, so the output is sorted by key
  // and does not depend on insertion order. The quote inside the key checks escaping.
  mic.translation = Translation{"en", {{"b\"x", "B"}, {"a", "A"}}};
  EXPECT_EQ(qwen_event_json(SessionUpdate{mic}),
            R"({"type":"session.update","session":{"output_modalities":["text","audio"],"audio":{"input":)"
            R"({"format":{"type":"opus","sample_rate":16000},"turn_detection":{"type":"server_vad","threshold":0.5}}},)"
            R"("voice":"default","enable_voice_clone":true,"voice_clone_options":{"frequency":"once"},)"
            R"("translation":{"language":"en","corpus":{"phrases":{"a":"A","b\"x":"B"}}}}})");
  // With nothing set the session object is still written, just empty.
  EXPECT_EQ(qwen_event_json(SessionUpdate{}), R"({"type":"session.update","session":{}})");
  // The audio is handed over as base64 already; the event writes the text as it is and does not
  // encode it again.
  EXPECT_EQ(qwen_event_json(InputAudioBufferAppend{"T2dnUw=="}),
            R"({"type":"input_audio_buffer.append","audio":"T2dnUw=="})");
  EXPECT_EQ(qwen_event_json(SessionFinish{}), R"({"type":"session.finish"})");
}

// Covers what the parser accepts: type may stand anywhere in the object, extra fields are ignored,
// and absent optional fields stay empty instead of causing an error.
TEST(QwenServerEvents, VariantsAndFields) {
  // Both names end up as the same variant, so the code behind the parser need not know whether the
  // translation came as plain text or as the transcript of spoken audio.
  for (const char* type : {"response.text.delta", "response.audio_transcript.delta"}) {
    auto e = parse_server_event(std::string(R"({"type":")") + type + R"(","item_id":"a","delta":"x"})");
    ASSERT_TRUE(e.has_value()) << type;
    EXPECT_EQ(std::get<server::TranslationDelta>(*e).delta, "x");
  }
  auto last = parse_server_event(R"({"item_id":"a","delta":"x","type":"conversation.item.input_audio_transcription.delta"})");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<server::TranscriptionDelta>(*last).item_id, "a");

  EXPECT_TRUE(std::holds_alternative<server::SessionFinished>(
      *parse_server_event(R"({"type":"session.finished","session":{"id":"s"}})")));
  // An unknown type must not be an error, or a newly added server event would disturb running
  // sessions.
  EXPECT_TRUE(std::holds_alternative<server::Other>(*parse_server_event(R"({"type":"future.thing","x":[1]})")));

  auto bare = parse_server_event(R"({"type":"input_audio_buffer.speech_started"})");
  // A reference into bare, which has to stay alive as long as started is used.
  const auto& started = std::get<server::SpeechStarted>(*bare);
  EXPECT_FALSE(started.item_id || started.speaker_id || started.audio_start_ms);
  // The speaker id may arrive as a number or a string. Both are stored as text, so 2 becomes the
  // string 2 and later code compares a single type.
  EXPECT_EQ(std::get<server::SpeechStarted>(*parse_server_event(
                R"({"type":"input_audio_buffer.speech_started","speaker_id":2})")).speaker_id, "2");
  EXPECT_EQ(std::get<server::SpeechStarted>(*parse_server_event(
                R"({"type":"input_audio_buffer.speech_started","speaker_id":"s1"})")).speaker_id, "s1");

  auto created = parse_server_event(R"({"type":"conversation.item.created","item":{"id":"b"}})");
  const auto& item = std::get<server::ItemCreated>(*created);
  EXPECT_EQ(item.item.id, "b");
  // A created item needs its id, but not a role or a previous item; the refusals below include one
  // without the id.
  EXPECT_FALSE(item.item.role || item.previous_item_id);
  auto done = parse_server_event(R"({"type":"response.done","response":{}})");
  const auto& response = std::get<server::ResponseDone>(*done).response;
  EXPECT_FALSE(response.id || response.status);
  EXPECT_TRUE(response.output.empty());
  auto error = parse_server_event(R"({"type":"error","error":{}})");
  // Even an empty error object parses. Refusing it would hide that the server had reported an
  // error at all.
  const auto& info = std::get<server::Error>(*error).error;
  EXPECT_FALSE(info.type || info.code || info.message || info.param);
}

// Refused here are a negative time, a missing delta, an item without id, a key given twice, text
// that is not JSON and an object without type. In the last two no type can be read, so the message
// says unknown.
TEST(QwenServerEvents, RefusalsNameTheType) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"input_audio_buffer.speech_stopped","item_id":"a","audio_end_ms":-5})",
       "unparseable input_audio_buffer.speech_stopped event: "},
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a"})",
       "unparseable conversation.item.input_audio_transcription.delta event: "},
      {R"({"type":"conversation.item.created","item":{"role":"assistant"}})", "unparseable conversation.item.created event: "},
      {R"({"type":"response.text.delta","item_id":"a","item_id":"b","delta":"x"})", "unparseable response.text.delta event: "},
      {"not json", "unparseable unknown event: "},
      {R"({"delta":"x"})", "unparseable unknown event: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto e = parse_server_event(text);
    // Stops the test before error() is read from a result that holds an event.
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_EQ(e.error().kind, ProviderErrorKind::Protocol);
    EXPECT_TRUE(e.error().message.starts_with(prefix)) << e.error().message;
    // Something must follow the prefix, so the message also says what was wrong and not just which
    // event it was.
    EXPECT_GT(e.error().message.size(), std::string_view(prefix).size()) << text;
  }
}

}  // namespace
}  // namespace velm::providers::qwen
