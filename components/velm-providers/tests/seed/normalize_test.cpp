/*
 * Checks how service responses become provider events, and how errors, glossary terms and session
 * requests are translated for the service. Most tests feed hand-built responses to a
 * SeedNormalizer and compare the returned events. The normalizer keeps state between calls (open
 * items, the queue for speech, the sample format, whether the session has ended), so the order of
 * calls within a test matters and expected ids depend on earlier steps. The remaining tests call
 * stateless functions with tables of inputs and expected results.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "seed/normalize.h"
#include "seed/provider.h"
#include "test_support.h"

namespace velm::providers::seed {
namespace {

using K = ProviderErrorKind;
using providers::testing::LogCapture;

TranslateResponse response(std::uint32_t event, std::string text = {}) {
  TranslateResponse r;
  r.event = event;
  r.text = std::move(text);
  return r;
}

TranslateResponse voice(std::uint32_t event, std::string data) {
  TranslateResponse r;
  r.event = event;
  r.data = std::move(data);
  return r;
}

// Writes each float low byte first, whatever the byte order of the host. For example, 1.0f has the
// bits 0x3f800000 and becomes 00 00 80 3f.
std::string floats(std::initializer_list<float> samples) {
  std::string out;
  for (float f : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int k = 0; k < 4; ++k) out += static_cast<char>((bits >> (8 * k)) & 0xff);
  }
  return out;
}

// Reads byte pairs, low byte first, so fe ff becomes 0xfffe and then -2. An odd last byte is
// ignored, and an event that is not Audio makes std::get throw.
std::vector<std::int16_t> samples_of(const ProviderEvent& e) {
  const auto& pcm = std::get<event::Audio>(e).pcm;
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) out.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
  return out;
}

event::SourceText source(std::optional<Language> l, bool fin, std::string id, std::string text) {
  return {l, fin, std::nullopt, std::move(id), std::move(text)};
}
event::TargetText target(bool fin, std::string id, std::string text) {
  return {fin, std::nullopt, std::move(id), std::move(text)};
}

TEST(SeedNormalizer, SentenceBecomesOneItem) {
  SeedNormalizer n(false, Language::en);
  EXPECT_TRUE(n.normalize(response(kSourceTextStart)).empty());
  // A piece that repeats the stored text replaces it; another is appended.
  EXPECT_EQ(n.normalize(response(kSourceTextDelta, "Hello")),
            std::vector<ProviderEvent>{source(Language::en, false, "seed-1", "Hello")});
  EXPECT_EQ(n.normalize(response(kSourceTextDelta, "Hello wor")),
            std::vector<ProviderEvent>{source(Language::en, false, "seed-1", "Hello wor")});
  // The stored text is "Hello wor", which "ld" does not repeat, so the two are joined. Events
  // carry the whole text so far, not just the new piece.
  EXPECT_EQ(n.normalize(response(kSourceTextDelta, "ld")),
            std::vector<ProviderEvent>{source(Language::en, false, "seed-1", "Hello world")});
  // An empty end text keeps the pieces; a recognised tag sets the language.
  TranslateResponse end = response(kSourceTextEnd);
  end.detected_language = "zh-CN";
  EXPECT_EQ(n.normalize(end), std::vector<ProviderEvent>{source(Language::zh, true, "seed-1", "Hello world")});
  EXPECT_TRUE(n.normalize(response(kTargetTextStart)).empty());
  EXPECT_EQ(n.normalize(response(kTargetTextDelta, "你好")),
            std::vector<ProviderEvent>{target(false, "seed-1", "你好")});
  // The translation took the id of the source item, so a single ItemDone closes both halves.
  EXPECT_EQ(n.normalize(response(kTargetTextEnd, "你好，世界")),
            (std::vector<ProviderEvent>{target(true, "seed-1", "你好，世界"), event::ItemDone{"seed-1"}}));

  // An unrecognised tag falls back to the request's source language; a
  // speaker at creation stays with the item.
  TranslateResponse piece = response(kSourceTextDelta, "Bonjour");
  piece.speaker_id = "spk-2";
  // No source start came first, so this piece opens the item by itself.
  auto events = n.normalize(piece);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::SourceText>(events[0]).speaker, "spk-2");
  TranslateResponse unknown = response(kSourceTextEnd);
  unknown.detected_language = "xx-YY";
  events = n.normalize(unknown);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::SourceText>(events[0]).language, Language::en);
}

TEST(SeedNormalizer, ItemsWithoutTheirStart) {
  SeedNormalizer n(false, std::nullopt);
  // Nothing shown: a blank source end closes the item silently.
  EXPECT_TRUE(n.normalize(response(kSourceTextStart)).empty());
  EXPECT_TRUE(n.normalize(response(kSourceTextEnd, "  ")).empty());
  // A translation with no open source item makes its own and closes it.
  EXPECT_EQ(n.normalize(response(kTargetTextDelta, "Hi")), std::vector<ProviderEvent>{target(false, "seed-2", "Hi")});
  // The number is 2 because the silent item above used up seed-1. The end text is empty, so the
  // stored "Hi" is sent as the final text.
  EXPECT_EQ(n.normalize(response(kTargetTextEnd)),
            (std::vector<ProviderEvent>{target(true, "seed-2", "Hi"), event::ItemDone{"seed-2"}}));
  // The session end closes what is open, then Failed and Closed; once.
  EXPECT_EQ(n.normalize(response(kSourceTextDelta, "x")).size(), 1u);
  TranslateResponse failed = response(kSessionFailed);
  failed.response_meta.emplace().status_code = 45000081;
  EXPECT_EQ(n.normalize(failed),
            (std::vector<ProviderEvent>{event::ItemDone{"seed-3"},
                                        event::Failed{{K::SessionEnded, "seed status 45000081: "}},
                                        event::Closed{"session failed"}}));
  EXPECT_TRUE(n.finished());
  // After the end, further responses and finish both return nothing, so a second Closed cannot be
  // sent.
  EXPECT_TRUE(n.normalize(response(kSessionComplete)).empty());
  EXPECT_TRUE(n.finish(std::nullopt, "closed by client").empty());
}

TEST(SeedNormalizer, SessionEndsAndOtherEvents) {
  struct Case {
    TranslateResponse response;
    std::vector<ProviderEvent> events;
  };
  TranslateResponse odd = response(999);
  odd.response_meta.emplace().status_code = 5;
  odd.response_meta->message = "slow";
  TranslateResponse fine = response(999);
  fine.response_meta.emplace().status_code = kStatusOk;
  // A response without response_meta counts as status 0, as the kConnectionFailed row shows. For
  // an event with no handling of its own, such as 999, a status other than kStatusOk gives a
  // warning and no Closed.
  const Case cases[] = {
      {response(kSessionComplete), {event::Closed{"session finished"}}},
      {response(kSessionCanceled),
       {event::Failed{{K::SessionEnded, "session canceled by the service"}}, event::Closed{"session canceled"}}},
      {response(kConnectionFailed), {event::Failed{{K::Protocol, "seed status 0: "}}, event::Closed{"session failed"}}},
      {odd, {event::Warning{"seed: event 999 status 5: slow"}}},
      {fine, {}},
      {response(kSessionStarted), {}},
      {response(kIgnoredEvent), {}},
  };
  for (const Case& c : cases) {
    // A session end is final, so the rows cannot share a normalizer.
    SeedNormalizer n(true, std::nullopt);
    EXPECT_EQ(n.normalize(c.response), c.events) << c.response.event;
  }
}

TEST(SeedNormalizer, SpeechIsTaggedWithItsTranslation) {
  SeedNormalizer n(true, Language::zh);
  for (int i = 0; i < 2; ++i) {
    n.normalize(response(kSourceTextStart));
    n.normalize(response(kSourceTextDelta, "x"));
  }
  // The two translation starts pair with the source items in the order these were opened, and the
  // pairs then queue for speech. A kVoiceStart uses the first in line and kVoiceEnd moves on,
  // hence seed-1 and then seed-2.
  n.normalize(response(kTargetTextStart));
  n.normalize(response(kTargetTextStart));
  const std::string half = floats({0.5f});
  auto first = n.normalize(voice(kVoiceStart, half));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::get<event::Audio>(first[0]).item_id, "seed-1");
  EXPECT_TRUE(n.normalize(voice(kVoiceEnd, "")).empty());
  auto second = n.normalize(voice(kVoiceStart, half));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::get<event::Audio>(second[0]).item_id, "seed-2");
  n.normalize(voice(kVoiceEnd, ""));
  // No item waits: untagged.
  auto third = n.normalize(voice(kVoiceChunk, half));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(std::get<event::Audio>(third[0]).item_id, std::nullopt);
}

TEST(SeedSpeech, FloatSamplesConvertAndClamp) {
  SeedNormalizer n(true, std::nullopt);
  // 128 plausible samples settle the format as float.
  std::string settle;
  for (int i = 0; i < 128; ++i) settle += floats({0.1f});
  EXPECT_EQ(n.normalize(voice(kVoiceStart, settle)).size(), 1u);
  EXPECT_EQ(n.speech_format(), SpeechConverter::Format::f32);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A payload split inside a sample: the partial bytes wait for the next.
  const std::string all = floats({0.5f, -0.5f, 1.0f, -1.0f, 1.2f, -3.0f, nan, inf, 0.25f / 32767.0f * 2.0f});
  // Ten bytes hold two whole floats and half of the third. The second call joins the 2 held bytes
  // to its own 26, which makes 28 bytes and 7 samples.
  auto a = n.normalize(voice(kVoiceChunk, all.substr(0, 10)));
  auto b = n.normalize(voice(kVoiceChunk, all.substr(10)));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  std::vector<std::int16_t> got = samples_of(a[0]);
  const std::vector<std::int16_t> rest = samples_of(b[0]);
  // Samples are scaled by 32767 and clamped to that size on both sides, so -3.0 gives -32767, not
  // -32768. NaN and infinity become 0 instead of being clamped. The last input scales to about 0.5
  // and rounds to 1.
  got.insert(got.end(), rest.begin(), rest.end());
  // 16383.5 rounds away from zero.
  EXPECT_EQ(got, (std::vector<std::int16_t>{16384, -16384, 32767, -32767, 32767, -32767, 0, 0, 1}));
  // Zeros decide nothing and still convert: 100 bytes, 25 samples.
  SeedNormalizer zeros(true, std::nullopt);
  // The result is 25 samples and not 50, so bytes are read as four-byte floats while the format is
  // undecided.
  auto silent = zeros.normalize(voice(kVoiceChunk, std::string(100, '\0')));
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(samples_of(silent[0]), std::vector<std::int16_t>(25, 0));
  EXPECT_EQ(zeros.speech_format(), SpeechConverter::Format::undecided);
}

TEST(SeedSpeech, SixteenBitPayloadIsDetectedOnce) {
  LogCapture log("velm_providers::seed");
  SeedNormalizer n(true, std::nullopt);
  std::string pcm;
  for (int i = 0; i < 64; ++i) {
    // As float words these are far out of range.
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 2 ? 28000 : -9000));
    // The pair -9000 and 28000 is stored as d8 dc 60 6d. Read as one float, that is 0x6d60dcd8, a
    // value above 2^91, which no speech sample could have.
    pcm += static_cast<char>(s & 0xff);
    pcm += static_cast<char>(s >> 8);
  }
  // The format is settled before this payload is converted, so its 129 bytes already give 64
  // samples with one byte held back.
  auto first = n.normalize(voice(kVoiceChunk, pcm + "\x01"));
  EXPECT_EQ(n.speech_format(), SpeechConverter::Format::s16);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(samples_of(first[0]).size(), 64u);
  EXPECT_EQ(samples_of(first[0])[1], 28000);
  // The odd byte waited for its partner.
  auto second = n.normalize(voice(kVoiceChunk, "\x02"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(samples_of(second[0]), std::vector<std::int16_t>{0x0201});
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("TTS payload is 16-bit PCM, not the documented f32"); }),
            1);
}

TEST(SeedNormalizer, KeepsAtMost64ClosedItems) {
  SeedNormalizer n(false, std::nullopt);
  // Each pass opens an item with a bare piece, ends its source and then its translation, which
  // closes it. Without eviction 100 items would remain and a long session would keep growing.
  for (int i = 0; i < 100; ++i) {
    n.normalize(response(kSourceTextDelta, "x"));
    n.normalize(response(kSourceTextEnd));
    n.normalize(response(kTargetTextEnd, "y"));
  }
  EXPECT_EQ(n.item_count(), SeedNormalizer::kKeptItems);
}

TEST(SeedErrors, Classification) {
  struct Case {
    std::uint32_t status;
    std::string_view message;
    ProviderErrorKind kind;
  };
  // Known codes win over ranges: 55000031 is RateLimited although its neighbour 55000010 is
  // Network. The codes 54999999 and 55100000 fall outside that range on either side and give
  // Protocol. With code 0 the words of the message decide, while 45000001 stays Unsupported even
  // with the message "auth".
  const Case cases[] = {
      {11100, "", K::Unsupported},         {45000001, "auth", K::Unsupported}, {11302, "", K::RateLimited},
      {55000031, "", K::RateLimited},      {45000081, "", K::SessionEnded},   {11200, "", K::Auth},
      {0, "Permission denied", K::Auth},   {0, "Invalid Token", K::Auth},     {0, "Quota exceeded", K::RateLimited},
      {0, "concurrency cap", K::RateLimited}, {55000010, "boom", K::Network}, {55100000, "boom", K::Protocol},
      {54999999, "", K::Protocol},
  };
  for (const Case& c : cases) {
    const ProviderError e = classify_seed_error(c.status, c.message);
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.message;
    EXPECT_EQ(e.message, fmt::format("seed status {}: {}", c.status, c.message));
  }
}

TEST(SeedCorpus, TermsAreTrimmedDedupedAndCapped) {
  std::vector<GlossaryEntry> terms{{" API ", " 接口 "}, {"API", "other"}, {"  ", "x"}, {"GPU", ""}, {"CPU", std::nullopt}};
  // Once spaces are trimmed, the first API entry wins over the second. The blank term is skipped,
  // and a term with an empty or absent translation maps to itself. The dropped count stays 0
  // because it covers terms cut by the size limit, not duplicates or blanks.
  SeedCorpus small = build_seed_corpus(terms);
  ASSERT_TRUE(small.corpus);
  EXPECT_EQ(small.corpus->hot_words, (std::vector<std::string>{"API", "GPU", "CPU"}));
  EXPECT_EQ(small.corpus->term_pairs.size(), 3u);
  EXPECT_EQ(small.dropped, 0u);
  for (const auto& [term, translation] : small.corpus->term_pairs) {
    EXPECT_EQ(translation, term == "API" ? "接口" : term);
  }
  EXPECT_FALSE(build_seed_corpus({{" ", std::nullopt}}).corpus);

  auto many = [](int n) {
    std::vector<GlossaryEntry> out;
    for (int i = 0; i < n; ++i) out.push_back({fmt::format("t{}", i), std::nullopt});
    return out;
  };
  // The numbers fit one budget of 1000 entries that the pairs use first: 1200 terms leave no room
  // for hot words, 700 leave 300, and 300 terms get both in full.
  const SeedCorpus full = build_seed_corpus(many(1200));
  EXPECT_EQ(full.corpus->term_pairs.size(), 1000u);
  EXPECT_TRUE(full.corpus->hot_words.empty());
  EXPECT_EQ(full.dropped, 200u);
  const SeedCorpus some = build_seed_corpus(many(300));
  EXPECT_EQ(some.corpus->hot_words.size(), 300u);
  EXPECT_EQ(some.corpus->term_pairs.size(), 300u);
  EXPECT_EQ(build_seed_corpus(many(700)).corpus->hot_words.size(), 300u);
}

TEST(SeedPlan, PairsVoicesAndLanguageStrings) {
  struct Case {
    std::optional<Language> source;
    Language target;
    bool speak;
    VoiceChoice voice;
    std::string expected;  // "error: <message>" or "<source>/<target>/<speaker>/<warning>"
  };
  const std::string refused = " (one side must be zh or en; auto-detect only for zh/en)";
  // An absent source with target en becomes zhen on both sides. Accepted cloning leaves the
  // speaker id empty. Where cloning is not available, as for ko to en, a stock voice takes over
  // with a warning, but a spoken ko target has no stock voice to fall back on and is refused. A
  // preset must name a stock voice.
  const Case cases[] = {
      {Language::zh, Language::yue, false, VoiceDefault{}, "error: seed cannot translate Some(\"zh\") into yue" + refused},
      {std::nullopt, Language::ja, false, VoiceDefault{}, "error: seed cannot translate None into ja" + refused},
      {Language::ja, Language::ko, false, VoiceDefault{}, "error: seed cannot translate Some(\"ja\") into ko" + refused},
      {Language::zh, Language::zh, false, VoiceDefault{}, "error: seed cannot translate Some(\"zh\") into zh" + refused},
      {Language::ja, Language::en, false, VoiceDefault{}, "ja/en//"},
      {std::nullopt, Language::en, false, VoiceDefault{}, "zhen/zhen//"},
      {Language::yue, Language::zh, false, VoiceDefault{}, "yue-CN/zh//"},
      {Language::en, Language::ko, true, VoiceDefault{},
       "error: seed speaks ko only with live voice cloning of the input; request text only or enable cloning"},
      {Language::en, Language::ko, false, VoiceDefault{}, "en/ko//"},
      {Language::ja, Language::en, true, VoiceClone{}, "ja/en//"},
      {Language::ko, Language::en, true, VoiceClone{},
       "ko/en/zh_female_vv_uranus_bigtts/seed: live voice cloning is not available for ko \u2192 en; using a stock voice"},
      {Language::en, Language::ko, true, VoiceClone{},
       "error: seed speaks ko only with live voice cloning of the input; request text only or enable cloning"},
      {Language::en, Language::zh, true, VoicePreset{"zh_male_jingqiangkanye_emo_mars_bigtts"},
       "en/zh/zh_male_jingqiangkanye_emo_mars_bigtts/"},
      {Language::en, Language::zh, true, VoicePreset{"Al\"ex"},
       "error: seed voice \"Al\\\"ex\" is not a stock voice (zh_female_vv_uranus_bigtts, "
       "zh_male_jingqiangkanye_emo_mars_bigtts)"},
  };
  for (const Case& c : cases) {
    SessionRequest request;
    request.source = c.source;
    request.target = c.target;
    request.speak = c.speak;
    request.voice = c.voice;
    auto plan = plan_session(request);
    std::string got;
    if (!plan) {
      EXPECT_EQ(plan.error().kind, K::Unsupported);
      got = "error: " + plan.error().message;
    } else {
      const RequestParams& p = plan->params;
      got = fmt::format("{}/{}/{}/{}", p.source_language, p.target_language, p.speaker_id,
                        plan->warnings.empty() ? "" : plan->warnings.front());
      EXPECT_EQ(p.auto_detect, !c.source);
      EXPECT_EQ(p.mode, c.speak ? "s2s" : "s2t");
      // An accepted plan must also pass supports_pair. Refused rows are not compared, because en
      // to ko is a valid pair that is refused only when speech is requested.
      SeedProvider provider({}, {}, "ws://x");
      EXPECT_TRUE(provider.supports_pair(c.source, c.target));
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace velm::providers::seed
