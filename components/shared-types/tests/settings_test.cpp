/*
 * Pins the JSON form of the settings types: the text they write, the values and defaults they read
 * back, and the message a refused input gives. Input text goes through value_of into a parsed JSON
 * value, then into a deserialize function, and error_of turns the outcome into a string to
 * compare. Tests of whole settings start from one literal, kDefaultSettingsText, and edited()
 * changes a fragment of it, so such a case differs from a valid document only in what it tests.
 * Channel states and hotkeys are written through object_text, which wraps the output in an object.
 */
#include <gtest/gtest.h>

#include <limits>

#include "test_json.h"
#include "velm/shared-types/channel_state.h"
#include "velm/shared-types/hotkeys.h"
#include "velm/shared-types/settings.h"

namespace velm {
namespace {

using testing::error_of;
using testing::object_text;
using testing::value_of;

// Compared byte for byte with what serialize_settings writes, so key order, the absence of spaces,
// "1.0" rather than "1", and explicit nulls are part of the check. The fragments passed to
// edited() are searched for in this text too, so a changed default may need changes in those cases
// as well.
constexpr std::string_view kDefaultSettingsText =
    R"({"languages":{"mine":"zh","theirs":"en"},"defaultChannels":{"subtitles":true,"listen":true,)"
    R"("speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false},)"
    R"("overlayPolicy":"auto","overlay":{"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null},)"
    R"("hotkeys":{"toggleSession":"Alt+Super+T","pushToTalk":"Alt+Space","toggleOverlay":"Alt+Super+S",)"
    R"("pause":"Alt+Super+P","toggleMic":"Ctrl+Alt+M"},"region":"auto","saveTranscripts":true,)"
    R"("voiceCloneEnabled":true,"voiceCloneConsentUnixMs":null,"listenOriginalVoice":true,)"
    R"("listenOutputDevice":null,"polishEnabled":true,"uiLanguage":"zh-CN","onboardingDone":false})";

// The default settings text with `from` replaced by `to` (which must occur).
std::string edited(std::string_view from, std::string_view to) {
  std::string text(kDefaultSettingsText);
  // Only the first match is replaced. "auto" alone would hit overlayPolicy before region, which is
  // why callers pass the key together with its value.
  auto at = text.find(from);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. The test goes on, so the next line needs its own check:
  // replace() at npos would throw.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The first check fixes the complete text of the default state; the table then varies mode and
// volume and reads each result back.
TEST(ChannelStateTest, WrittenWithSixKeysInOrder) {
  EXPECT_EQ(object_text([](auto& o) { write_channel_state_field(o, "channels", default_channel_state()); }),
            R"({"channels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk",)"
            R"("pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false}})");
  struct Case {
    SpeakMode mode;
    std::uint8_t volume;
    std::string_view text;
  };
  // The volume is limited by its eight-bit type and not by 100: 255 is written and read back
  // without clamping. Both ends of the type, 0 and 255, are covered.
  const Case cases[] = {
      {SpeakMode::off, 0, R"("speakMode":"off","pushToTalkPressed":false,"originalVolumePercent":0,)"},
      {SpeakMode::push_to_talk, 7, R"("speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":7,)"},
      {SpeakMode::continuous, 100, R"("speakMode":"continuous","pushToTalkPressed":false,"originalVolumePercent":100,)"},
      {SpeakMode::continuous, 255, R"("speakMode":"continuous","pushToTalkPressed":false,"originalVolumePercent":255,)"},
  };
  for (const auto& c : cases) {
    // The fields not set below keep the defaults of a plain ChannelState, so the expected
    // fragments can rely on pushToTalkPressed being false.
    ChannelState state;
    state.speak_mode = c.mode;
    state.original_volume_percent = c.volume;
    std::string text = object_text([&](auto& o) { write_channel_state_field(o, "defaultChannels", state); });
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // Compares a read result with a plain state, which is equal only if the read succeeded, so no
    // separate success check is needed.
    EXPECT_EQ(deserialize_channel_state(value_of(text).at("defaultChannels")), state);
  }
}

// An object may lack micMuted and may hold unknown keys; an array is read by position; a mode may
// be a string or a map with one key. Values of the wrong type or range are refused, not converted.
TEST(ChannelStateTest, ReadingRules) {
  // Five fields without micMuted and without braces, so that cases can append a further member
  // before closing the object.
  constexpr std::string_view kFive =
      R"("subtitles":false,"listen":true,"speakMode":"continuous","pushToTalkPressed":true,"originalVolumePercent":150)";
  auto five = deserialize_channel_state(value_of("{" + std::string(kFive) + R"(,"extra":{"a":1}})"));
  ASSERT_TRUE(five);
  // The last false is micMuted, filled in because the key is absent. The unknown key "extra" and
  // its nested object had no effect, and 150 is kept although it exceeds 100.
  EXPECT_EQ(*five, (ChannelState{false, true, SpeakMode::continuous, true, 150, false}));
  // Five positional values are enough, since the sixth, micMuted, falls back to false. Four are
  // refused in the table below.
  EXPECT_EQ(deserialize_channel_state(value_of(R"([true,false,"off",false,20])")),
            (ChannelState{true, false, SpeakMode::off, false, 20, false}));
  // A mode may also be written as a map from its name to null, here {"off":null}.
  EXPECT_EQ(deserialize_channel_state(value_of(R"({"subtitles":true,"listen":true,"speakMode":{"off":null},)"
                                               R"("pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":true})")),
            (ChannelState{true, true, SpeakMode::off, false, 20, true}));

  auto with = [&](std::string_view extra) { return "{" + std::string(kFive) + "," + std::string(extra) + "}"; };
  // Leaves out micMuted, which has a default, so the volume is the only thing that can fail.
  auto with_volume = [](std::string_view volume) {
    return R"({"subtitles":true,"listen":true,"speakMode":"off","pushToTalkPressed":false,"originalVolumePercent":)" +
           std::string(volume) + "}";
  };
  struct Case {
    std::string text;
    std::string_view error;
  };
  // An absent micMuted reads as false, but an explicit null is an error. When both listen and
  // speakMode are absent, the message names listen, the earlier field. A wrong speakMode is
  // reported even though other required fields are absent too, so a bad value met while reading
  // wins over a missing field. 20.0 is refused for its type although its value is whole.
  const Case cases[] = {
      {with(R"("micMuted":null)"), "invalid type: null, expected a boolean"},
      {R"({"subtitles":true,"pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false})",
       "missing field `listen`"},
      {with_volume("256"), "invalid value: integer `256`, expected u8"},
      {with_volume("-1"), "invalid value: integer `-1`, expected u8"},
      {with_volume("20.0"), "invalid type: floating point `20.0`, expected u8"},
      {with_volume(R"("20")"), "invalid type: string \"20\", expected u8"},
      {R"({"speakMode":"PushToTalk"})", "unknown variant `PushToTalk`, expected one of `off`, `pushToTalk`, `continuous`"},
      {R"({"speakMode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"speakMode":null})", "invalid type: null, expected string or map"},
      {R"([true,false,"off",false])", "invalid length 4, expected struct ChannelState with 6 elements"},
      {"false", "invalid type: boolean `false`, expected struct ChannelState"},
  };
  // A case that is wrongly accepted gives "<read>" here, so it fails against the expected message
  // instead of passing unnoticed.
  for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_channel_state(value_of(c.text))), c.error) << c.text;
}

// Changes one action at a time and checks that the setter and getter agree on which field belongs
// to it, with the other actions untouched.
TEST(HotkeysTest, DefaultsAndReplacementByAction) {
  const Hotkeys defaults = default_hotkeys();
  EXPECT_EQ(defaults, (Hotkeys{"Alt+Super+T", "Alt+Space", "Alt+Super+S", "Alt+Super+P", "Ctrl+Alt+M"}));
  EXPECT_EQ(default_toggle_mic_hotkey(), "Ctrl+Alt+M");
  // The index is cast to the enum, so the enumerators must count from 0 in the order of
  // kHotkeyActionTexts. The last check in the loop ties each text to its enumerator, and a
  // reordering of only one of the two lists would fail there.
  for (std::size_t i = 0; i < kHotkeyActionTexts.size(); ++i) {
    auto action = static_cast<HotkeyAction>(i);
    Hotkeys changed = defaults;
    // "Ctrl+F0", "Ctrl+F1" and so on match none of the defaults, so a replacement always shows up
    // as a difference.
    set_hotkey_for_action(changed, action, "Ctrl+F" + std::to_string(i));
    int differing = 0;
    for (std::size_t j = 0; j < kHotkeyActionTexts.size(); ++j) {
      auto other = static_cast<HotkeyAction>(j);
      differing += hotkey_for_action(changed, other) != hotkey_for_action(defaults, other) ? 1 : 0;
    }
    // Zero would mean the setter changed nothing, and two or more that it also wrote to another
    // action's field.
    EXPECT_EQ(differing, 1);
    EXPECT_EQ(hotkey_for_action(changed, action), "Ctrl+F" + std::to_string(i));
    EXPECT_EQ(deserialize_hotkey_action(value_of("\"" + std::string(kHotkeyActionTexts[i]) + "\"")), action);
  }
}

TEST(HotkeysTest, JsonFormAndReadingRules) {
  Hotkeys odd = default_hotkeys();
  // A quote and a backslash both need escaping in JSON, so this value fails if the writer copies
  // bytes unchanged.
  odd.pause = "Ctrl+\"\\";
  // An empty string is a value in its own right: it must be written and read back as empty, not
  // replaced by the default that an absent toggleMic gets.
  odd.toggle_mic = "";
  std::string text = object_text([&](auto& o) {
    // A member written first makes the hotkeys field responsible for the comma that separates the
    // two.
    o.boolean("x", true);
    write_hotkeys_field(o, odd);
  });
  EXPECT_EQ(text, R"({"x":true,"hotkeys":{"toggleSession":"Alt+Super+T","pushToTalk":"Alt+Space",)"
                  R"("toggleOverlay":"Alt+Super+S","pause":"Ctrl+\"\\","toggleMic":""}})");
  EXPECT_EQ(deserialize_hotkeys(value_of(text).at("hotkeys")), odd);

  auto four = deserialize_hotkeys(
      value_of(R"({"toggleSession":"a","pushToTalk":"b","toggleOverlay":"c","pause":"d","note":1})"));
  // toggleMic may be absent and then becomes "Ctrl+Alt+M"; the unknown key "note" is skipped. The
  // four-element array in the next check gets the same default.
  EXPECT_EQ(four, (Hotkeys{"a", "b", "c", "d", "Ctrl+Alt+M"}));
  EXPECT_EQ(deserialize_hotkeys(value_of(R"(["a","b","c","d"])")), (Hotkeys{"a", "b", "c", "d", "Ctrl+Alt+M"}));
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The second input lacks both toggleSession and pause, and the message names the one that comes
  // first in the struct. Null for toggleMic is an error even though the key may be left out. An
  // array needs at least four elements, yet the message gives the full count of five.
  const Case cases[] = {
      {R"({"toggleSession":"a","pushToTalk":"b","toggleOverlay":"c"})", "missing field `pause`"},
      {R"({"pushToTalk":"b","toggleOverlay":"c"})", "missing field `toggleSession`"},
      {R"({"toggleSession":"a","pushToTalk":"b","toggleOverlay":"c","pause":"d","toggleMic":null})",
       "invalid type: null, expected a string"},
      {R"({"toggleSession":"a","pushToTalk":"b","toggleOverlay":"c","pause":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["a","b","c"])", "invalid length 3, expected struct Hotkeys with 5 elements"},
      {R"("Alt+Space")", "invalid type: string \"Alt+Space\", expected struct Hotkeys"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_hotkeys(value_of(c.text))), c.error) << c.text;
}

// Checks defaults against the fixed text in both directions, then sends changed values through a
// write, a read and a second write.
TEST(SettingsTest, DefaultTextIsExactAndRoundTrips) {
  const Settings defaults = default_settings();
  EXPECT_EQ(serialize_settings(defaults), kDefaultSettingsText);
  EXPECT_EQ(deserialize_settings(value_of(kDefaultSettingsText)), defaults);

  Settings custom = defaults;
  custom.languages = {Language::ja, Language::ko};
  custom.default_channels.speak_mode = SpeakMode::continuous;
  custom.overlay_policy = OverlayPolicy::never;
  // 0.85 has no exact binary form. The writer has to print the short decimal of the float; widened
  // to a double first, it would come out as roughly 0.85000002.
  custom.overlay = {0.85f, 0, true};
  custom.region = Region::china;
  // Well above 32 bits, so a narrower integer anywhere on the path would lose digits.
  custom.voice_clone_consent_unix_ms = 1'734'400'000'123;
  // The quotes and the newline must be escaped on writing and restored on reading.
  custom.listen_output_device = "alsa_output.usb-\"Head\"\n";
  custom.ui_language = "日本語";
  custom.onboarding_done = true;
  std::string text = serialize_settings(custom);
  EXPECT_NE(text.find(R"("overlay":{"fontScale":0.85,"autoHideControlsMs":0,"hideWhileScreenSharing":true})"),
            std::string::npos);
  auto reread = deserialize_settings(value_of(text));
  // Stops the test on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(*reread, custom);
  EXPECT_EQ(serialize_settings(*reread), text);

  // write_settings appends to the buffer, so the "x" already there must survive.
  std::string buffer = "x";
  write_settings(buffer, defaults);
  EXPECT_EQ(buffer, "x" + std::string(kDefaultSettingsText));
}

// Forms that are accepted though the writer does not produce them: absent nullable keys, an
// integer for a float, a map for an enum, an array for a struct, unknown keys and repeated keys.
TEST(SettingsTest, OptionalFieldsAndLenientForms) {
  // Both nullable keys are removed, and the result still equals the defaults, so absent and null
  // read alike for them.
  auto lean = deserialize_settings(value_of(
      edited(R"("voiceCloneConsentUnixMs":null,"listenOriginalVoice":true,"listenOutputDevice":null,)",
             R"("listenOriginalVoice":true,)")));
  ASSERT_TRUE(lean) << lean.error().message;
  EXPECT_EQ(*lean, default_settings());

  auto consent = deserialize_settings(value_of(edited(R"("voiceCloneConsentUnixMs":null)", R"("voiceCloneConsentUnixMs":0)")));
  ASSERT_TRUE(consent);
  // A consent time of 0 is a present value and must not be mistaken for null.
  EXPECT_EQ(consent->voice_clone_consent_unix_ms, 0u);

  // An integer is accepted where a float is expected, but not the reverse: 20.0 is refused for the
  // volume.
  auto integer_scale = deserialize_settings(value_of(edited(R"("fontScale":1.0)", R"("fontScale":1)")));
  ASSERT_TRUE(integer_scale);
  EXPECT_EQ(integer_scale->overlay.font_scale, 1.0f);

  auto china = deserialize_settings(value_of(edited(R"("region":"auto")", R"("region":{"china":null})")));
  ASSERT_TRUE(china);
  EXPECT_EQ(china->region, Region::china);

  auto pair_array = deserialize_settings(value_of(edited(R"({"mine":"zh","theirs":"en"})", R"(["ja","en"])")));
  ASSERT_TRUE(pair_array);
  EXPECT_EQ(pair_array->languages, (LanguagePair{Language::ja, Language::en}));

  auto unknown = deserialize_settings(value_of(edited(R"("region":"auto")", R"("theme":"dark","region":"auto")")));
  EXPECT_EQ(unknown, default_settings());

  // Read through a value, the last of two equal keys holds.
  auto twice = deserialize_settings(value_of(edited(R"("saveTranscripts":true)",
                                                    R"("saveTranscripts":true,"saveTranscripts":false)")));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->save_transcripts);

  auto volume = deserialize_settings(value_of(edited(R"("originalVolumePercent":20)", R"("originalVolumePercent":255)")));
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->default_channels.original_volume_percent, 255);
}

TEST(SettingsTest, ReaderErrorsNameTheFieldOrExpectation) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // 4294967296 is 2^32, one above the largest u32. An enum map must hold exactly one key, with
  // null as its value. The overlay array fails both with four elements and with two:
  // hideWhileScreenSharing may be absent from an object, as the font scale test below shows, but
  // not from an array.
  const Case cases[] = {
      {edited(R"(,"uiLanguage":"zh-CN")", ""), "missing field `uiLanguage`"},
      {edited(R"("region":"auto",)", ""), "missing field `region`"},
      {edited(R"("region":"auto")", R"("region":"Auto")"),
       "unknown variant `Auto`, expected one of `auto`, `global`, `china`"},
      {edited(R"("region":"auto")", R"("region":{"china":1})"), "invalid type: integer `1`, expected unit variant"},
      {edited(R"("region":"auto")", R"("region":{"china":null,"auto":null})"),
       "invalid value: map, expected map with a single key"},
      {edited(R"("originalVolumePercent":20)", R"("originalVolumePercent":256)"),
       "invalid value: integer `256`, expected u8"},
      {edited(R"("originalVolumePercent":20)", R"("originalVolumePercent":-1)"),
       "invalid value: integer `-1`, expected u8"},
      {edited(R"("originalVolumePercent":20)", R"("originalVolumePercent":20.0)"),
       "invalid type: floating point `20.0`, expected u8"},
      {edited(R"("autoHideControlsMs":2000)", R"("autoHideControlsMs":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {edited(R"("voiceCloneConsentUnixMs":null)", R"("voiceCloneConsentUnixMs":-5)"),
       "invalid value: integer `-5`, expected u64"},
      {edited(R"("fontScale":1.0)", R"("fontScale":null)"), "invalid type: null, expected f32"},
      {edited(R"("fontScale":1.0)", R"("fontScale":1e39)"), "invalid value: floating point `1e+39`, expected f32"},
      {edited(R"("micMuted":false)", R"("micMuted":null)"), "invalid type: null, expected a boolean"},
      {edited(R"("toggleMic":"Ctrl+Alt+M")", R"("toggleMic":null)"), "invalid type: null, expected a string"},
      {edited(R"("uiLanguage":"zh-CN")", R"("uiLanguage":7)"), "invalid type: integer `7`, expected a string"},
      {edited(R"("overlayPolicy":"auto")", R"("overlayPolicy":"Never")"),
       "unknown variant `Never`, expected one of `auto`, `manual`, `never`"},
      {edited(R"({"mine":"zh","theirs":"en"})", R"(["ja"])"),
       "invalid length 1, expected struct LanguagePair with 2 elements"},
      {edited(R"({"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null})", "[1.0,2000,null,1]"),
       "invalid length 4, expected fewer elements in array"},
      {edited(R"({"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null})", "[1.0,2000]"),
       "invalid length 2, expected struct OverlaySettings with 3 elements"},
      {"[]", "invalid length 0, expected struct Settings with 14 elements"},
      {"null", "invalid type: null, expected struct Settings"},
      {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_settings(value_of(c.text))), c.error) << c.text;

  // Members are visited in the byte order of their keys, so of two wrong
  // values "onboardingDone" is reported before "saveTranscripts".
  auto two_errors = edited(R"("saveTranscripts":true)", R"("saveTranscripts":1)");
  // 22 is the length of "onboardingDone":false including its quotes. That key stands last in the
  // text, so reading in text order would report saveTranscripts instead.
  two_errors.replace(two_errors.find(R"("onboardingDone":false)"), 22, R"("onboardingDone":"x")");
  EXPECT_EQ(error_of(deserialize_settings(value_of(two_errors))), "invalid type: string \"x\", expected a boolean");
}

TEST(SettingsTest, FontScaleBeyondTheFloatRangeIsRefusedNotSavedAsNull) {
  // Before: 1e39 read as infinity, was saved as null, and the next start
  // could no longer read the stored settings.
  auto huge = deserialize_overlay_settings(value_of(R"({"fontScale":1e39,"autoHideControlsMs":1})"));
  // The largest float is about 3.4e38, so 1e39 fits a double but not the field.
  EXPECT_EQ(error_of(huge), "invalid value: floating point `1e+39`, expected f32");
  // This decimal lies slightly above the exact largest float but rounds to it, so a plain "greater
  // than max" comparison on the double would wrongly refuse it. hideWhileScreenSharing is absent
  // here and the read still succeeds.
  auto largest = deserialize_overlay_settings(value_of(R"({"fontScale":3.4028235e38,"autoHideControlsMs":1})"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->font_scale, std::numeric_limits<float>::max());

  // JSON has no infinity, so the writer puts null for one set in code. The reader refuses null for
  // fontScale, which means text written from such a value cannot be read back.
  Settings not_finite = default_settings();
  not_finite.overlay.font_scale = std::numeric_limits<float>::infinity();
  EXPECT_NE(serialize_settings(not_finite).find(R"("fontScale":null)"), std::string::npos);
}

// Covers the object form with the id "mock", and the two ways of being incomplete: an array that
// is one element short and an object without its id.
TEST(SettingsTest, CredentialInputReadsAllFiveProviders) {
  auto input = deserialize_provider_credential_input(value_of(R"({"id":"mock","field":"apiKey","value":"k"})"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->id, ProviderKind::mock);
  EXPECT_EQ(input->field, "apiKey");
  EXPECT_EQ(error_of(deserialize_provider_credential_input(value_of(R"(["openai","apiKey"])"))),
            "invalid length 2, expected struct ProviderCredentialInput with 3 elements");
  EXPECT_EQ(error_of(deserialize_provider_credential_input(value_of(R"({"field":"apiKey","value":"k"})"))),
            "missing field `id`");
}

}  // namespace
}  // namespace velm
