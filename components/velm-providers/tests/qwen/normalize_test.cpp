/*
 * Checks how the Qwen normalizer turns parsed server events into the provider's common events. It
 * keeps state per item: source text, speaker and speech times gather under the source item's id,
 * and assistant items linked to it supply the translation as pieces. Earlier events therefore
 * decide what a later one yields, and many feeds in the tests serve just to set up that state. An
 * item ends with ItemDone once its text is complete, and after Closed nothing more comes out. The
 * last tests bound how many items are kept.
 */
#include <gtest/gtest.h>

#include "qwen/normalize.h"

namespace velm::providers::qwen {
namespace {

using K = ProviderErrorKind;

// Runs raw JSON through the real parser into one normalizer per test, so each test starts without
// items and its feeds build on each other.
class Normalizer : public ::testing::Test {
 protected:
  std::vector<ProviderEvent> feed(std::string_view text) {
    auto event = parse_server_event(text);
    // Without this a refused text would give an empty list, which tests expecting no events would
    // take for success.
    EXPECT_TRUE(event.has_value()) << text;
    return event ? normalizer.normalize(std::move(*event)) : std::vector<ProviderEvent>{};
  }
  QwenNormalizer normalizer{Language::en};
};

// The id and the text are both strings, so swapping them would compile. Passing them through these
// helpers keeps the field order of the event types in one place.
event::SourceText source(bool is_final, std::string id, std::string text, std::optional<Language> language = {},
                         std::optional<std::string> speaker = {}) {
  return event::SourceText{language, is_final, std::move(speaker), std::move(id), std::move(text)};
}
event::TargetText target(bool is_final, std::string id, std::string text, std::optional<std::string> speaker = {}) {
  return event::TargetText{is_final, std::move(speaker), std::move(id), std::move(text)};
}
using Events = std::vector<ProviderEvent>;

// Each partial carries the whole text so far, not just the new delta. The completed transcript
// then replaces the collected text instead of being added to it.
TEST_F(Normalizer, TranscriptGrowsThenBecomesFinalWithItsLanguage) {
  EXPECT_EQ(feed(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"Hel"})"),
            Events{source(false, "a", "Hel")});
  EXPECT_EQ(feed(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"lo"})"),
            Events{source(false, "a", "Hello")});
  // The region is dropped: zh-CN is reported as Language::zh.
  EXPECT_EQ(feed(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"a","transcript":"Hello.","language":"zh-CN"})"),
            Events{source(true, "a", "Hello.", Language::zh)});
  // A delta that arrives after the final transcript is ignored, so a finished source text does not
  // become partial again.
  EXPECT_TRUE(feed(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"x"})").empty());
}

// The link is previous_item_id: r1 points to a, so its text and audio are reported under a, with
// the speaker that speech_started had stored for a.
TEST_F(Normalizer, AssistantItemsCarryTheTranslationOfTheirSource) {
  feed(R"({"type":"input_audio_buffer.speech_started","item_id":"a","speaker_id":2,"audio_start_ms":1200})");
  // The start alone gives no span. Once the stop arrives, the stored 1200 and the new 2600 go out
  // as one event.
  EXPECT_EQ(feed(R"({"type":"input_audio_buffer.speech_stopped","item_id":"a","audio_end_ms":2600})"),
            (Events{event::SpeechSpan{1200, "a", 2600}}));
  feed(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"a","transcript":"Hello."})");
  // Creating an assistant item is bookkeeping only. Its id r1 must be linked before its deltas
  // come, or they would form an item of their own.
  EXPECT_TRUE(feed(R"({"type":"conversation.item.created","previous_item_id":"a","item":{"id":"r1","role":"assistant"}})").empty());
  EXPECT_EQ(feed(R"({"type":"response.text.delta","item_id":"r1","delta":"Bon"})"), Events{target(false, "a", "Bon", "2")});
  EXPECT_EQ(feed(R"({"type":"response.text.delta","item_id":"r1","delta":"jour"})"), Events{target(false, "a", "Bonjour", "2")});
  EXPECT_EQ(feed(R"({"type":"response.audio.delta","item_id":"r1","delta":"AQI="})"),
            (Events{event::Audio{"a", {1, 2}}}));
  // ItemDone follows at once because the transcript is already final and r1 is the only piece.
  // With an open transcript the item would stay open, as in the test on joined pieces.
  EXPECT_EQ(feed(R"({"type":"response.text.done","item_id":"r1","text":"Bonjour."})"),
            (Events{target(true, "a", "Bonjour.", "2"), event::ItemDone{"a"}}));
  // A second assistant item of a closed item is a continuation.
  feed(R"({"type":"conversation.item.created","previous_item_id":"a","item":{"id":"r2","role":"assistant"}})");
  // Item a has already been reported as done, so new text goes under a#1 rather than reopening it.
  // The speaker carries over to the continuation.
  EXPECT_EQ(feed(R"({"type":"response.audio_transcript.delta","item_id":"r2","delta":"Encore"})"),
            Events{target(false, "a#1", "Encore", "2")});
  // Audio without an item id is still delivered, just without an item.
  EXPECT_EQ(feed(R"({"type":"response.audio.delta","delta":"AQI="})"), (Events{event::Audio{std::nullopt, {1, 2}}}));
  EXPECT_EQ(feed(R"({"type":"response.audio.delta","delta":"A"})"), Events{event::Warning{"qwen: undecodable audio delta"}});
}

// Three assistant items translate one source. Their texts are trimmed and joined with a space for
// en and with nothing for ja, and the blank piece adds neither text nor separator.
TEST_F(Normalizer, PiecesJoinBySeparatorOfTheTargetLanguage) {
  for (const auto& [language, joined] : {std::pair{Language::en, "first second"}, std::pair{Language::ja, "firstsecond"}}) {
    // The fixture's normalizer is fixed to English, so each language gets its own.
    QwenNormalizer n(language);
    for (const char* text : {
             R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"x"})",
             R"({"type":"conversation.item.created","previous_item_id":"a","item":{"id":"r1","role":"assistant"}})",
             R"({"type":"conversation.item.created","previous_item_id":"a","item":{"id":"r2","role":"assistant"}})",
             R"({"type":"conversation.item.created","previous_item_id":"a","item":{"id":"r3","role":"assistant"}})",
             R"({"type":"response.text.done","item_id":"r1","text":" first "})",
             R"({"type":"response.text.done","item_id":"r3","text":"  "})"}) {
      (void)n.normalize(*parse_server_event(text));
    }
    // r2 is the last of the three pieces to finish, even though r3 was created after it, so this
    // is the event that makes the translation final.
    const auto out = n.normalize(*parse_server_event(R"({"type":"response.text.done","item_id":"r2","text":"second"})"));
    // Just the text and no ItemDone: the transcript of a has had only a delta, which keeps the
    // item open.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<event::TargetText>(out[0]).text, joined);
    EXPECT_TRUE(std::get<event::TargetText>(out[0]).is_final);
  }
}

// With no source item to wait for, the finished translation is all there is, so the item takes the
// assistant item's id and ends right away.
TEST_F(Normalizer, UnlinkedTranslationMakesItsOwnItemAndClosesOnItsText) {
  EXPECT_EQ(feed(R"({"type":"response.text.done","item_id":"z","text":"Hi"})"),
            (Events{target(true, "z", "Hi"), event::ItemDone{"z"}}));
}

// An Auth or RateLimited error here ends the session with Failed and Closed, while a rejected
// request is only a warning. The first two cases have their own normalizer because a finished one
// would swallow what follows.
TEST_F(Normalizer, ErrorsEndTheSessionOrWarn) {
  const auto failed = [](K kind, std::string message) {
    return Events{event::Failed{ProviderError{kind, std::move(message)}}, event::Closed{"session failed"}};
  };
  {
    QwenNormalizer n(Language::en);
    EXPECT_EQ(n.normalize(*parse_server_event(R"({"type":"error","error":{"code":"InvalidApiKey","message":"no"}})")),
              failed(K::Auth, "InvalidApiKey: no"));
    EXPECT_TRUE(n.finished());
    // Even the server's own session.finished yields nothing now, so Closed is not sent twice.
    EXPECT_TRUE(n.normalize(*parse_server_event(R"({"type":"session.finished"})")).empty());
  }
  {
    QwenNormalizer n(Language::en);
    // Without type and code the message starts with the plain word error. The hint is found in the
    // message text.
    EXPECT_EQ(n.normalize(*parse_server_event(R"({"type":"error","error":{"message":"ARREARAGE"}})")),
              failed(K::RateLimited, "error: ARREARAGE"));
  }
  EXPECT_EQ(feed(R"({"type":"error","error":{"type":"invalid_request_error","message":"bad field","param":"p"}})"),
            Events{event::Warning{"qwen: invalid_request_error: bad field (param p)"}});
  // The fields are type, code, message and param, an order that differs from the OpenAI input,
  // where message comes second.
  EXPECT_EQ(classify_qwen_error({"invalid_request_error", std::nullopt, "bad", std::nullopt}).kind, K::Unsupported);
  // The hint in the code outweighs the general type server_error.
  EXPECT_EQ(classify_qwen_error({"server_error", "Throttling.RateQuota", "x", std::nullopt}).kind, K::RateLimited);
  // Without a hint server_error is Protocol here, whereas the OpenAI classifier makes it Network.
  EXPECT_EQ(classify_qwen_error({"server_error", std::nullopt, "x", "quota"}).kind, K::Protocol);  // param is not searched
}

// Item a has shown text, so its ItemDone is due before Closed. Item b had only a speech start and
// showed nothing, so it ends silently.
TEST_F(Normalizer, SessionFinishedClosesItemsThatShowedText) {
  feed(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"x"})");
  feed(R"({"type":"input_audio_buffer.speech_started","item_id":"b","audio_start_ms":5})");
  EXPECT_EQ(feed(R"({"type":"session.finished"})"), (Events{event::ItemDone{"a"}, event::Closed{"session finished"}}));
  EXPECT_TRUE(feed(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"c","delta":"y"})").empty());
  // Calling finish directly after the end also gives nothing, so a late network error cannot add a
  // second Failed or Closed.
  EXPECT_TRUE(normalizer.finish(ProviderError{K::Network, "late"}, "again").empty());
}

// A response can end without text.done for its pieces. The ids in output tell which pieces to
// finish, and the text collected from deltas, here Hi, becomes the final text even though the
// response was cancelled.
TEST_F(Normalizer, ResponseDoneWarnsOfItsStatusBeforeFinishingPieces) {
  feed(R"({"type":"conversation.item.created","item":{"id":"r1","role":"assistant"}})");
  feed(R"({"type":"response.text.delta","item_id":"r1","delta":"Hi"})");
  EXPECT_EQ(feed(R"({"type":"response.done","response":{"status":"cancelled","output":[{"id":"r1"}]}})"),
            (Events{event::Warning{"qwen: translation response ended with status cancelled"}, target(true, "r1", "Hi"),
                    event::ItemDone{"r1"}}));
}

// Items are dropped from the oldest end, and an open item there blocks that, so closed items
// behind it pile up until it ends.
TEST_F(Normalizer, PrunesClosedItemsFromTheFrontOnly) {
  feed(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"open","delta":"x"})");
  for (int i = 0; i < 69; ++i) {
    // An unlinked translation makes an item that closes at once.
    feed("{\"type\":\"response.text.done\",\"item_id\":\"z" + std::to_string(i) + "\",\"text\":\"t\"}");
  }
  // One open item and 69 closed ones.
  EXPECT_EQ(normalizer.item_count(), 70u);  // the open front item holds them
  feed(R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"open","transcript":"x"})");
  // Linking a later assistant item closes the finished transcript without a translation.
  feed(R"({"type":"conversation.item.created","item":{"id":"r","role":"assistant"}})");
  // Now that the front item has closed, pruning can go on, and it stops at kKeptItems instead of
  // removing every closed item.
  EXPECT_EQ(normalizer.item_count(), QwenNormalizer::kKeptItems);
}

// Bounds the blocking shown in the test above: past kItemLimit the open front item is ended by
// force, so a source that never completes cannot make the list grow without end.
TEST_F(Normalizer, AnItemThatNeverClosesIsClosedOnceTooFarBehind) {
  feed(R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"stuck","delta":"x"})");
  Events last;
  // With the stuck item this makes kItemLimit + 1 items, so the limit is first exceeded by the
  // last feed, whose events are the ones kept in last.
  for (std::size_t i = 0; i < QwenNormalizer::kItemLimit; ++i) {
    last = feed("{\"type\":\"response.text.done\",\"item_id\":\"z" + std::to_string(i) + "\",\"text\":\"t\"}");
  }
  ASSERT_EQ(last.size(), 3u);  // the new item's update and end, then the stuck one's end
  EXPECT_EQ(last[2], ProviderEvent(event::ItemDone{"stuck"}));
  // With the stuck item closed the whole list is closed, so the same feed also prunes it down.
  EXPECT_EQ(normalizer.item_count(), QwenNormalizer::kKeptItems);
}

}  // namespace
}  // namespace velm::providers::qwen
