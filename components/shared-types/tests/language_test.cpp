/*
 * Checks how languages, language pairs and the small enums for stream sides, providers, regions
 * and permissions are written as JSON and read back. Several tests cast a loop index to the enum,
 * so they depend on the numeric order of the values as well as on their texts. Writers run inside
 * `object_text`, which returns the finished object, and readers run on `value_of` with failures
 * compared through `error_of`. Reading is held to exact texts, and a refusal lists the accepted
 * names in value order.
 */
#include <gtest/gtest.h>

#include <set>

#include "test_json.h"
#include "velm/shared-types/language.h"
#include "velm/shared-types/language_pair.h"
#include "velm/shared-types/permission_kind.h"
#include "velm/shared-types/provider_kind.h"
#include "velm/shared-types/region.h"
#include "velm/shared-types/stream_side.h"

namespace velm {
namespace {

using testing::error_of;
using testing::object_text;
using testing::value_of;

// The literals join into one text that is compared with the whole error message. The order of the
// codes and the space that ends each of the first three lines are therefore part of the
// expectation.
constexpr std::string_view kAllCodes =
    "`zh`, `en`, `ja`, `ko`, `es`, `fr`, `de`, `pt`, `ru`, `yue`, `vi`, `th`, `id`, `ar`, `it`, "
    "`tr`, `hi`, `ms`, `nl`, `ur`, `nb`, `sv`, `da`, `he`, `fi`, `pl`, `is`, `cs`, `fil`, `fa`, "
    "`el`, `af`, `ast`, `be`, `bg`, `bn`, `bs`, `ca`, `ceb`, `et`, `gl`, `gu`, `hr`, `hu`, `jv`, "
    "`kk`, `kn`, `ky`, `lv`, `mk`, `ml`, `mr`, `pa`, `ro`, `sk`, `sl`, `sw`, `tg`, `az`, `uk`";

TEST(LanguageTest, CodesAndSpeechOutputFollowTheFixedOrder) {
  // Fixes codes at chosen positions. Inserting a language in the middle would move the later ones
  // and fail here.
  EXPECT_EQ(language_code(Language{0}), "zh");
  EXPECT_EQ(language_code(Language{9}), "yue");
  EXPECT_EQ(language_code(Language{28}), "fil");
  EXPECT_EQ(language_code(Language{32}), "ast");
  EXPECT_EQ(language_code(Language{38}), "ceb");
  EXPECT_EQ(language_code(Language{59}), "uk");

  std::set<std::string_view> distinct;
  int with_speech = 0;
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    auto code = language_code(static_cast<Language>(i));
    EXPECT_TRUE(code.size() == 2 || code.size() == 3) << code;
    for (char c : code) EXPECT_TRUE(c >= 'a' && c <= 'z') << code;
    distinct.insert(code);
    with_speech += has_speech_output(static_cast<Language>(i)) ? 1 : 0;
  }
  // A set drops repeated codes, so its size equals the count only if no two languages share one.
  EXPECT_EQ(distinct.size(), kLanguageCount);
  // The total alone would not show which languages have speech, so the next two lines name some on
  // either side.
  EXPECT_EQ(with_speech, 29);
  for (Language l : {Language::ru, Language::vi, Language::fa}) EXPECT_TRUE(has_speech_output(l));
  for (Language l : {Language::yue, Language::el, Language::uk}) EXPECT_FALSE(has_speech_output(l));
}

TEST(LanguageTest, EveryValueRoundTripsThroughItsJsonForm) {
  // `write_language` appends the bare quoted code, while `write_language_field` also writes the
  // key it is given.
  std::string yue;
  write_language(yue, Language::yue);
  EXPECT_EQ(yue, "\"yue\"");
  EXPECT_EQ(object_text([](auto& o) { write_language_field(o, "targetLang", Language::fil); }),
            R"({"targetLang":"fil"})");
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    std::string text;
    write_language(text, static_cast<Language>(i));
    EXPECT_EQ(deserialize_language(value_of(text)), static_cast<Language>(i)) << text;
  }
}

TEST(LanguageTest, ReadingMatchesCodesExactly) {
  // The parser has already decoded the escape to `z`, so the reader sees plain `zh`.
  EXPECT_EQ(deserialize_language(value_of(R"("\u007ah")")), Language::zh);
  EXPECT_EQ(deserialize_language(value_of(R"({"ja":null})")), Language::ja);
  // Case, surrounding spaces, a region suffix and an empty text are each refused; nothing is
  // normalized first. The message repeats the text as it was given, spaces included.
  for (std::string_view bad : {"ZH", " zh", "zh ", "zh-CN", ""}) {
    std::string text;
    json::append_string(text, bad);
    EXPECT_EQ(error_of(deserialize_language(value_of(text))),
              "unknown variant `" + std::string(bad) + "`, expected one of " + std::string(kAllCodes));
  }
  EXPECT_EQ(error_of(deserialize_language(value_of("0"))),
            "invalid type: integer `0`, expected string or map");
  EXPECT_EQ(error_of(deserialize_language(value_of("null"))), "invalid type: null, expected string or map");
  // The plain reader has just refused null. Wrapping it in `optional_of` turns null into an empty
  // optional.
  EXPECT_EQ(json::optional_of<deserialize_language>(value_of("null")), std::nullopt);
}

TEST(LanguagePairTest, WrittenAsTheLanguagesFieldWithMineFirst) {
  // A default `LanguagePair` is `zh` for `mine` and `en` for `theirs`.
  EXPECT_EQ(object_text([](auto& o) { write_language_pair_field(o, LanguagePair{}); }),
            R"({"languages":{"mine":"zh","theirs":"en"}})");
  EXPECT_EQ(object_text([](auto& o) {
              o.string("status", "idle");
              write_language_pair_field(o, LanguagePair{Language::yue, Language::fil});
            }),
            R"({"status":"idle","languages":{"mine":"yue","theirs":"fil"}})");
  // The two sides may name the same language; neither the writer nor the reader refuses it.
  std::string same;
  write_language_pair(same, LanguagePair{Language::ja, Language::ja});
  EXPECT_EQ(same, R"({"mine":"ja","theirs":"ja"})");
  EXPECT_EQ(deserialize_language_pair(value_of(same)), (LanguagePair{Language::ja, Language::ja}));

  const LanguagePair pair{Language::zh, Language::en};
  // For `them` the direction starts with `theirs` and ends with `mine`, here `en` then `zh`. For
  // `me` it is the other way round.
  EXPECT_EQ(stream_direction(pair, StreamSide::them), (Direction{Language::en, Language::zh}));
  EXPECT_EQ(stream_direction(pair, StreamSide::me), (Direction{Language::zh, Language::en}));
}

TEST(LanguagePairTest, ReadingRules) {
  // The pair is the same whatever the order of its keys, and the unknown `note` is skipped. The
  // array form has no keys, so position decides: `mine` first, then `theirs`.
  const LanguagePair zh_en{Language::zh, Language::en};
  EXPECT_EQ(deserialize_language_pair(value_of(R"({"theirs":"en","mine":"zh"})")), zh_en);
  EXPECT_EQ(deserialize_language_pair(value_of(R"({"mine":"zh","theirs":"en","note":[1,2]})")), zh_en);
  EXPECT_EQ(deserialize_language_pair(value_of(R"(["ja","en"])")), (LanguagePair{Language::ja, Language::en}));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // When both fields are absent, `mine` is the one reported. An array needs exactly two elements,
  // with one message for too few and another for too many.
  const Case cases[] = {
      {R"({"mine":"zh"})", "missing field `theirs`"},
      {R"({"theirs":"en"})", "missing field `mine`"},
      {R"({})", "missing field `mine`"},
      {R"(["ja"])", "invalid length 1, expected struct LanguagePair with 2 elements"},
      {R"(["ja","en","de"])", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct LanguagePair"},
      {R"("zh")", "invalid type: string \"zh\", expected struct LanguagePair"},
      {"7", "invalid type: integer `7`, expected struct LanguagePair"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_language_pair(value_of(c.text))), c.error) << c.text;

  // From stored text: a repeated key is refused, white space allowed.
  auto stored = json::parse_strict(R"({"mine":"zh","mine":"ja","theirs":"en"})");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "duplicate field `mine`");
  auto spaced = json::parse_strict(" { \"mine\" : \"zh\" , \"theirs\" : \"en\" } ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(deserialize_language_pair(*spaced), zh_en);
  EXPECT_FALSE(json::parse_strict(R"({"mine":"zh","theirs":"en"} x)"));
}

TEST(KindsTest, TextsInValueOrder) {
  EXPECT_EQ(fmt_stream_side(StreamSide::them), "them");
  EXPECT_EQ(fmt_stream_side(StreamSide::me), "me");
  // Must stay in the order of the `ProviderKind` values, since the loop uses one index for both.
  const std::string_view providers[] = {"openai", "gemini", "qwen", "seed", "mock"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(fmt_provider_kind(static_cast<ProviderKind>(i)), providers[i]);
    EXPECT_EQ(object_text([&](auto& o) { write_provider_kind_field(o, "id", static_cast<ProviderKind>(i)); }),
              "{\"id\":\"" + std::string(providers[i]) + "\"}");
  }
  // Three writers add to the same object and the commas come out right. An absent provider is
  // written as null, not left out. The region writer takes no key and uses `region`.
  EXPECT_EQ(object_text([](auto& o) {
              write_stream_side_field(o, "stream", StreamSide::me);
              write_optional_provider_kind_field(o, "provider", std::nullopt);
              write_region_field(o, Region::china);
            }),
            R"({"stream":"me","provider":null,"region":"china"})");
  // The enumerator ends in an underscore because `auto` is a C++ keyword; the written text does
  // not.
  EXPECT_EQ(object_text([](auto& o) { write_region_field(o, Region::auto_); }), R"({"region":"auto"})");
  // A permission has two texts. The JSON form starts in lower case, and the `fmt` form starts with
  // a capital and is the one that appears in alert keys such as `permissionMissing:SystemAudio`.
  EXPECT_EQ(permission_kind_text(PermissionKind::system_audio), "systemAudio");
  EXPECT_EQ(fmt_permission_kind(PermissionKind::system_audio), "SystemAudio");
  EXPECT_EQ(fmt_permission_kind(PermissionKind::microphone), "Microphone");
}

TEST(KindsTest, ReadersTakeOnlyTheExactJsonTexts) {
  EXPECT_EQ(deserialize_region(value_of(R"("auto")")), Region::auto_);
  EXPECT_EQ(deserialize_region(value_of(R"("global")")), Region::global);
  EXPECT_EQ(deserialize_region(value_of(R"({"china":null})")), Region::china);
  // These entries are JSON texts with their quotes, which `substr` strips for the message:
  // `"AUTO"` has 6 characters, and the 4 from position 1 are `AUTO`.
  for (std::string_view bad : {R"("AUTO")", R"("Auto")", R"(" auto")", R"("auto ")", R"("")"}) {
    EXPECT_EQ(error_of(deserialize_region(value_of(bad))),
              "unknown variant `" + std::string(bad.substr(1, bad.size() - 2)) +
                  "`, expected one of `auto`, `global`, `china`");
  }
  EXPECT_EQ(error_of(deserialize_region(value_of("true"))),
            "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(error_of(deserialize_region(value_of("[]"))), "invalid type: sequence, expected string or map");

  EXPECT_EQ(deserialize_permission_kind(value_of(R"("systemAudio")")), PermissionKind::system_audio);
  EXPECT_EQ(deserialize_permission_kind(value_of(R"({"microphone":null})")), PermissionKind::microphone);
  // `SystemAudio` and `Microphone` are the `fmt` texts, and the reader does not take them in place
  // of the JSON ones. These entries have no quotes, so the call adds them.
  for (std::string_view bad : {"SystemAudio", "systemaudio", "Microphone"}) {
    EXPECT_EQ(error_of(deserialize_permission_kind(value_of("\"" + std::string(bad) + "\""))),
              "unknown variant `" + std::string(bad) + "`, expected one of `microphone`, `systemAudio`");
  }

  // Reads to the same `ProviderKind` that the writers use, and the message below shows that it
  // accepts all five names, `mock` included.
  EXPECT_EQ(deserialize_credential_provider(value_of(R"("mock")")), ProviderKind::mock);
  EXPECT_EQ(error_of(deserialize_credential_provider(value_of(R"("OpenAI")"))),
            "unknown variant `OpenAI`, expected one of `openai`, `gemini`, `qwen`, `seed`, `mock`");
  EXPECT_EQ(deserialize_stream_side(value_of(R"("me")")), StreamSide::me);
  EXPECT_EQ(error_of(deserialize_stream_side(value_of(R"("Me")"))),
            "unknown variant `Me`, expected one of `them`, `me`");
}

}  // namespace
}  // namespace velm
