/*
 * Pins the exact bytes that seed_encode_request writes and checks what seed_decode_response makes
 * of hand-built ones. On the way out, a request struct is encoded, turned into hex and compared
 * with literals split near field boundaries; the session test first gets its parameters from
 * plan_session. On the way in, bytes_of builds the wire string, and the decoder returns either a
 * struct or an error whose description names the message, field and fault. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seed/provider.h"
#include "seed/session.h"
#include "seed/wire.h"

namespace velm::providers::seed {
namespace {

// The loop variable is unsigned because a negative char would index before kDigits. Byte 0x8f
// gives 8 and 15, hence "8f".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

AudioSpec audio_of(std::span<const std::uint8_t> data) {
  AudioSpec spec;
  spec.binary_data = data;
  return spec;
}

RequestParams params_of(std::string mode, std::optional<Corpus> corpus) {
  RequestParams params;
  params.mode = std::move(mode);
  params.corpus = std::move(corpus);
  return params;
}

// Takes ints so that values such as 0xff can stand in the braces; as char they would be a
// narrowing error where char is signed.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(SeedWire, RequestsAreWrittenFieldByField) {
  const std::string sid = "0123";
  const std::vector<std::uint8_t> frame(kFrameBytes, 0x11);

  TranslateRequest audio{sid, kAudioFrame, audio_of(frame), {}, {}};
  const std::string encoded = seed_encode_request(audio);
  // meta {6: "0123"}, event 200, source_audio {14: 2560 bytes} and nothing else.
  EXPECT_EQ(hex(encoded.substr(0, 17)), "0a06320430313233" "10c801" "2283" "14" "72" "8014");
  // The 17 bytes are 8 of meta, 3 of event, 3 of tag and length for source_audio, and 3 for its
  // field 14. The outer length 83 14 is 3 + 20 * 128 = 2563: the 2560 audio bytes plus the inner
  // 3.
  EXPECT_EQ(encoded.size(), 17u + kFrameBytes);
  EXPECT_EQ(encoded.substr(17), std::string(kFrameBytes, '\x11'));

  // An empty session id still writes request_meta; an empty glossary update
  // still writes the corpus (tag A2 06, length 0).
  TranslateRequest update{"", kUpdateCorpus, {}, {}, params_of("s2t", Corpus{})};
  // Length 08 covers 5 bytes of mode and 3 of empty corpus. The corpus tag A2 06 is 34 + 6 * 128 =
  // 802, which is field 100 with wire type 2.
  EXPECT_EQ(hex(seed_encode_request(update)), "0a00" "10c901" "3208" "0a03733274" "a20600");

  // End of session: meta and event only.
  EXPECT_EQ(hex(seed_encode_request(TranslateRequest{"", kEndSession, {}, {}, {}})), "0a00" "1066");

  // Hot words before term pairs; each pair an entry {1: term, 2: translation}.
  const RequestParams params = params_of("s2s", Corpus{{"ab"}, {{"ab", "x"}, {"c", ""}}});
  // A session id of {} writes no request_meta, unlike "" above, and event 0 is left out. The empty
  // translation of "c" is omitted too, so that entry is 3 bytes long. The corpus length 12 (hex)
  // is 4 + 9 + 5 = 18.
  EXPECT_EQ(hex(seed_encode_request(TranslateRequest{{}, 0, {}, {}, params})),
            "321a" "0a03733273" "a20612" "4a026162" "5207" "0a02616212" "0178" "5203" "0a0163");
}

TEST(SeedWire, StartSessionOfEachMode) {
  SessionRequest request;
  request.source = Language::zh;
  request.target = Language::en;
  auto text_only = plan_session(request);
  // ASSERT rather than EXPECT, since the plan is dereferenced next and reading an absent value is
  // undefined.
  ASSERT_TRUE(text_only.has_value());
  const std::string sid(36, 'a');
  const std::string s2t = seed_encode_request(start_session_request(sid, text_only->params));
  // No target audio and no field 5.
  const std::string meta = "0a26" "3224" + hex(sid);
  EXPECT_EQ(hex(s2t), meta + "1064" "2211" "2203776176" "2a03726177" "38807d" "4010" "4801" "320d" "0a03733274"
                            "12027a68" "1a02656e");

  // The same request is reused, so languages and source audio stay as they were and the expected
  // bytes differ only by the speech fields. The rate c0 bb 01 is 64 + 59 * 128 + 16384 = 24000.
  request.speak = true;
  request.side = StreamSide::them;
  auto speech = plan_session(request);
  ASSERT_TRUE(speech.has_value());
  const std::string s2s = seed_encode_request(start_session_request(sid, speech->params));
  // target_audio {format "pcm", rate 24000}; speaker id, then field 5 = 20.
  EXPECT_EQ(hex(s2s), meta + "1064" "2211" "2203776176" "2a03726177" "38807d" "4010" "4801" "2a09" "220370636d"
                            "38c0bb01" "322b" "0a03733273" "12027a68" "1a02656e" "221a" +
                            hex("zh_female_vv_uranus_bigtts") + "2814");
}

TEST(SeedWire, ResponsesDecode) {
  // Zero bytes: every field at its default.
  auto empty = seed_decode_response("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->response_meta);
  EXPECT_EQ(empty->event, 0u);
  EXPECT_TRUE(empty->data.empty() && empty->text.empty());
  EXPECT_FALSE(empty->detected_language);

  // A present but empty detected_language differs from an absent one.
  auto detected = seed_decode_response(bytes_of({0x52, 0x00}));
  ASSERT_TRUE(detected.has_value());
  // An absent optional never equals "", so this also proves that the field was seen.
  EXPECT_EQ(detected->detected_language, "");

  // Repeated scalars keep the last value; repeated meta merges; usage
  // items accumulate; unknown fields of every wire type (groups too) are
  // skipped.
  // Event 1 then 666; meta {status 5, message ""}, meta {message "ok",
  // usage {one item}}, meta {usage {one item}}; unknown field 31 (varint),
  // groups 35 { 36 {} }, unknown fixed32 31; confidence 1.0.
  const std::string known = bytes_of({0x10, 0x01, 0x10, 0x9a, 0x05, 0x0a, 0x04, 0x18, 0x05, 0x22, 0x00, 0x0a, 0x08,
                                      0x22, 0x02, 'o', 'k', 0x2a, 0x02, 0x0a, 0x00, 0x0a, 0x04, 0x2a, 0x02, 0x0a, 0x00,
                                      0xf8, 0x01, 0x07, 0x9b, 0x02, 0xa3, 0x02, 0xa4, 0x02, 0x9c, 0x02, 0xfd, 0x01,
                                      1, 2, 3, 4, 0x59, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f});
  auto merged = seed_decode_response(known);
  ASSERT_TRUE(merged.has_value()) << merged.error().description;
  EXPECT_EQ(merged->event, 666u);
  ASSERT_TRUE(merged->response_meta);
  // The later metas carry no status, so the 5 from the first must survive the merge; a decoder
  // that replaced the whole meta would lose it.
  EXPECT_EQ(merged->response_meta->status_code, 5u);
  EXPECT_EQ(merged->response_meta->message, "ok");
  ASSERT_TRUE(merged->response_meta->usage);
  // Each of the two usage messages holds one empty item (0a 00). Merging appends to the list,
  // hence 2.
  EXPECT_EQ(merged->response_meta->usage->items.size(), 2u);
  EXPECT_EQ(merged->language_confidence, 1.0);
}

TEST(SeedWire, DecoderRefusals) {
  struct Case {
    std::string bytes;
    std::string_view fault;
  };
  // A tag is the field number times 8 plus the wire type: ff 01 is 255 = 31 * 8 + 7. Where the tag
  // itself cannot be read, the fault reports field 0, as for 80 80 80 80 10, which is 2^32. Faults
  // inside nested messages name the innermost message, such as UsageItem.
  const Case cases[] = {
      {bytes_of({0x10}), "TranslateResponse field 2: truncated varint"},
      {bytes_of({0x22, 0x05, 'a'}), "TranslateResponse field 4: length runs past the end"},
      {bytes_of({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "TranslateResponse field 2: varint longer than 10 bytes"},
      {bytes_of({0x00, 0x01}), "TranslateResponse field 0: field number 0"},
      {bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}), "TranslateResponse field 0: tag above 32 bits"},
      {bytes_of({0x0e}), "TranslateResponse field 1: wire type 6"},
      {bytes_of({0xff, 0x01}), "TranslateResponse field 31: wire type 7"},
      {bytes_of({0x12, 0x00}), "TranslateResponse field 2: wire type length-delimited where varint was expected"},
      {bytes_of({0x0d, 0, 0, 0, 0}), "TranslateResponse field 1: wire type fixed32 where length-delimited was expected"},
      {bytes_of({0x22, 0x01, 0xff}), "TranslateResponse field 4: text that is not UTF-8"},
      {bytes_of({0x0a, 0x03, 0x22, 0x01, 0xc0}), "ResponseMeta field 4: text that is not UTF-8"},
      {bytes_of({0x0a, 0x06, 0x2a, 0x04, 0x0a, 0x02, 0x15, 0x00}), "UsageItem field 2: truncated fixed-width value"},
      {bytes_of({0x9b, 0x02}), "TranslateResponse field 35: truncated group"},
      {bytes_of({0x9b, 0x02, 0xa4, 0x02}), "TranslateResponse field 36: group ended under another field number"},
      {bytes_of({0x9c, 0x02}), "TranslateResponse field 35: end of a group that was not started"},
  };
  for (const Case& c : cases) {
    auto decoded = seed_decode_response(c.bytes);
    // A wrongly accepted input ends the test here, because error() may not be read on a success. A
    // wrong description below only marks the row as failed, and the hex tells which row it was.
    ASSERT_FALSE(decoded.has_value()) << hex(c.bytes);
    EXPECT_EQ(decoded.error().description, c.fault) << hex(c.bytes);
  }

  // Groups nest up to 100 deep.
  auto nested = [](int depth) {
    // Opens field 35 `depth` times, then closes it as often: nested(2) is 9b 02 9b 02 9c 02 9c 02.
    std::string out;
    for (int i = 0; i < depth; ++i) out += bytes_of({0x9b, 0x02});
    for (int i = 0; i < depth; ++i) out += bytes_of({0x9c, 0x02});
    return out;
  };
  // Tests both sides of the limit, so a shift by one in the depth check fails here.
  EXPECT_TRUE(seed_decode_response(nested(100)).has_value());
  ASSERT_FALSE(seed_decode_response(nested(101)).has_value());
  EXPECT_EQ(seed_decode_response(nested(101)).error().description,
            "TranslateResponse field 35: groups nested deeper than 100");
}

}  // namespace
}  // namespace velm::providers::seed
