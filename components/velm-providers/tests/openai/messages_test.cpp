/*
 * Pins down the JSON exchanged with the realtime service in both directions. Client events are
 * compared as whole strings, so member order and omitted members count as much as values. Server
 * events are parsed into a variant or an error with a message: unknown types and extra members are
 * let through, while missing, repeated or mistyped members of known events are refused.
 */
#include <gtest/gtest.h>

#include "openai/messages.h"

namespace velm::providers::openai {
namespace {

// Without near_field, noise_reduction stays unset, which is what lets the tests check that the
// member is left out of the text.
SessionUpdate update(bool near_field, const char* language) {
  SessionUpdate u;
  AudioInput input;
  input.transcription = Transcription{"gpt-realtime-whisper"};
  if (near_field) input.noise_reduction = NoiseReduction{NoiseReductionType::near_field};
  u.session.audio.input = input;
  u.session.audio.output = AudioOutput{language};
  return u;
}

TEST(OpenAiClientEvents, ExactTexts) {
  EXPECT_EQ(openai_event_json(update(false, "de")),
            R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":)"
            R"("gpt-realtime-whisper"}},"output":{"language":"de"}}}})");
  EXPECT_EQ(openai_event_json(update(true, "en")),
            R"({"type":"session.update","session":{"audio":{"input":{"transcription":{"model":)"
            R"("gpt-realtime-whisper"},"noise_reduction":{"type":"near_field"}},"output":{"language":"en"}}}})");
  EXPECT_EQ(openai_event_json(SessionClose{}), R"({"type":"session.close"})");
  EXPECT_EQ(openai_event_json(AudioAppend{"AAA="}), R"({"type":"session.input_audio_buffer.append","audio":"AAA="})");
  // Absent members are left out, never null.
  EXPECT_EQ(openai_event_json(SessionUpdate{}), R"({"type":"session.update","session":{"audio":{}}})");
}

TEST(OpenAiServerEvents, DecodesVariants) {
  // The type stands after the delta here: the parser must not depend on it coming first.
  auto delta = parse_server_event(R"({"delta":"Hel","type":"session.output_transcript.delta"})");
  ASSERT_TRUE(delta.has_value()) << delta.error().message;
  const auto& out = std::get<OutputTranscriptDelta>(*delta);
  EXPECT_EQ(out.delta, "Hel");
  EXPECT_FALSE(out.elapsed_ms.has_value());

  // An empty delta is a valid value, distinct from a missing one, and the integer 1500 is accepted
  // for a floating-point member.
  auto input = parse_server_event(R"({"type":"session.input_transcript.delta","delta":"","elapsed_ms":1500})");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(std::get<InputTranscriptDelta>(*input).delta, "");
  EXPECT_EQ(std::get<InputTranscriptDelta>(*input).elapsed_ms, 1500.0);
  // For this optional member null means the same as absent. A null in the required delta is
  // refused in the next test.
  auto null_elapsed = parse_server_event(R"({"type":"session.input_transcript.delta","delta":"a","elapsed_ms":null})");
  EXPECT_FALSE(std::get<InputTranscriptDelta>(*null_elapsed).elapsed_ms.has_value());

  auto audio = parse_server_event(
      R"({"type":"session.output_audio.delta","delta":"AAA=","sample_rate":24000,"channels":1,"format":"pcm16"})");
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(std::get<OutputAudioDelta>(*audio).sample_rate, 24000u);

  auto full = parse_server_event(R"({"type":"error","error":{"type":"t","code":"c","message":"m","param":"p"}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(std::get<Error>(*full).error, (ErrorDetail{"t", "c", "m", "p", std::nullopt}));
  // Every detail is optional, so an error object holding just a null param equals a default
  // ErrorDetail.
  auto error = parse_server_event(R"({"type":"error","event_id":"e1","error":{"param":null}})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(std::get<Error>(*error).error, ErrorDetail{});

  auto created = parse_server_event(
      R"({"type":"session.created","session":{"model":"m","audio":{"input":{"transcription":{"model":"w"},)"
      R"("noise_reduction":{"type":"far_field"}},"output":{"language":"de"}}}})");
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const Session& s = std::get<SessionCreated>(*created).session;
  // A session without an id gets an empty string, whereas an explicit null id is refused below.
  EXPECT_EQ(s.id, "");
  EXPECT_EQ(s.audio->input->noise_reduction->type, NoiseReductionType::far_field);
  EXPECT_EQ(s.audio->output->language, "de");

  // None of these may fail: a type in other letter case, an unknown type whose delta is a number,
  // and a known type with an extra member.
  for (const char* text : {R"({"type":"Session.Closed"})", R"({"type":"x.y","delta":5})",
                           R"({"type":"session.closed","whatever":[1,2]})"}) {
    auto parsed = parse_server_event(text);
    ASSERT_TRUE(parsed.has_value()) << text;
  }
  // Type names are matched by exact case, so this is Unknown and not SessionClosed.
  EXPECT_TRUE(std::holds_alternative<Unknown>(*parse_server_event(R"({"type":"Session.Closed"})")));
  // White space after the object is allowed; a second JSON value there is refused below.
  EXPECT_TRUE(std::holds_alternative<SessionClosed>(*parse_server_event("{\"type\":\"session.closed\"}\n")));
}

TEST(OpenAiServerEvents, RefusesStrictly) {
  // Each row breaks one rule. sample_rate, for instance, must be written as an integer from 0 to
  // 4294967295, so 24000.0, -1 and 4294967296 (one past the 32-bit maximum) all fail. The last
  // rows cover text after the object, a top-level array and an object cut short.
  const struct {
    const char* text;
    const char* names;  // a word the message must contain, or ""
  } cases[] = {
      {R"({"delta":"a"})", "type"},
      {R"({"type":"session.closed","type":"session.closed"})", "type"},
      {R"({"type":5})", ""},
      {R"({"type":"session.output_transcript.delta"})", "delta"},
      {R"({"type":"session.output_transcript.delta","delta":null})", ""},
      {R"({"type":"session.output_transcript.delta","delta":"a","delta":"b"})", "delta"},
      {R"({"type":"session.output_audio.delta","delta":"","sample_rate":24000.0})", ""},
      {R"({"type":"session.output_audio.delta","delta":"","sample_rate":-1})", ""},
      {R"({"type":"session.output_audio.delta","delta":"","sample_rate":4294967296})", ""},
      {R"({"type":"error","error":{"code":400}})", ""},
      {R"({"type":"error"})", "error"},
      {R"({"type":"session.created","session":{"id":null}})", ""},
      {R"({"type":"session.created","session":{"audio":{"input":{"transcription":{}}}}})", "model"},
      {R"({"type":"session.created","session":{"audio":{"input":{"noise_reduction":{"type":"loud"}}}}})", ""},
      {R"({"type":"session.closed"} {"type":"session.closed"})", ""},
      {R"(["session.closed"])", ""},
      {R"({"type":"session.closed")", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_event(c.text);
    // Stops here on an unexpected success, since the lines below read an error that would not
    // exist.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_FALSE(parsed.error().message.empty());
    // Searching for "" finds it at position 0, so rows without a required word pass this check
    // with any message.
    EXPECT_NE(parsed.error().message.find(c.names), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace velm::providers::openai
