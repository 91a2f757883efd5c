// The hand-written Seed codec against libprotobuf's generated code for the
// same messages: requests must encode to the same bytes, and whatever the
// decoder accepts libprotobuf must read to the same values (the decoder may
// refuse more, never less).

#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <map>
#include <random>

#include "seed/wire.h"
#include "seed_server.h"

namespace velm::providers::seed {
namespace {

namespace oracle = velm::seed_oracle;

// The source of all test data. The engine's sequence is fixed by the C++ standard and no library
// distribution is used, so a seed gives the same values on every run and a failing round can be
// repeated.
class Random {
 public:
  explicit Random(std::uint32_t seed) : gen_(seed) {}
  bool coin() { return (gen_() & 1) != 0; }
  // From 0 to n - 1; n must not be zero, as it is the divisor.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(gen_() % n); }
  // Zero often, otherwise of any width.
  std::uint64_t number() {
    if (below(4) == 0) return 0;
    // Shifting by 0 to 63 bits spreads the values over all magnitudes, so that varints of one byte
    // and of ten both turn up. Callers that need 32 bits keep the low half.
    return gen_() >> below(64);
  }
  // Valid UTF-8: ASCII, two-, three- and four-byte characters; empty often.
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a", "Z", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x99\x82", "\"", "\x7f"};
    std::string out;
    // At most 23 pieces, which can be more bytes than characters.
    const std::uint32_t n = below(3) == 0 ? 0 : below(24);
    for (std::uint32_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }
  std::string bytes(std::size_t max) {
    // The length stays below max, and the content may hold zero bytes, so it must be passed on
    // with its size.
    std::string out(below(static_cast<std::uint32_t>(max)), '\0');
    for (char& c : out) c = static_cast<char>(gen_());
    return out;
  }

 private:
  std::mt19937_64 gen_;
};

// Fills both messages from the same draws. The caller supplies data because our struct only refers
// to the audio.
void random_audio(Random& r, std::string& data, AudioSpec& ours, oracle::AudioSpec& theirs) {
  ours.format = r.text();
  ours.codec = r.text();
  ours.rate = static_cast<std::uint32_t>(r.number());
  ours.bits = static_cast<std::uint32_t>(r.number());
  ours.channel = static_cast<std::uint32_t>(r.number());
  data = r.bytes(3000);
  // A view into data: the string must stay alive and unchanged until the message has been encoded.
  ours.binary_data = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  theirs.set_format(ours.format);
  theirs.set_codec(ours.codec);
  theirs.set_rate(ours.rate);
  theirs.set_bits(ours.bits);
  theirs.set_channel(ours.channel);
  theirs.set_binary_data(data);
}

void random_params(Random& r, RequestParams& ours, oracle::RequestParams& theirs) {
  ours.mode = r.text();
  ours.source_language = r.text();
  ours.target_language = r.text();
  ours.speaker_id = r.text();
  ours.speech_hint = static_cast<std::uint32_t>(r.number());
  ours.auto_detect = r.coin();
  theirs.set_mode(ours.mode);
  theirs.set_source_language(ours.source_language);
  theirs.set_target_language(ours.target_language);
  theirs.set_speaker_id(ours.speaker_id);
  theirs.set_speech_hint(ours.speech_hint);
  // A false flag is left unset on libprotobuf's side, so the comparison expects no bytes for it.
  if (ours.auto_detect) theirs.set_auto_detect(true);
  if (!r.coin()) return;
  // From here on the corpus is present in both messages even if both loops below add nothing,
  // which covers a submessage that is there but empty.
  Corpus& corpus = ours.corpus.emplace();
  oracle::Corpus& their_corpus = *theirs.mutable_corpus();
  for (std::uint32_t i = r.below(6); i > 0; --i) {
    corpus.hot_words.push_back(r.text());
    their_corpus.add_hot_words(corpus.hot_words.back());
  }
  // Entries in key order, which is also libprotobuf's deterministic order;
  // the glossary never has an empty term or translation.
  std::map<std::string, std::string> pairs;
  // The map sorts the terms and keeps one value for a repeated key. Our term_pairs is a plain list
  // and would otherwise hold the term twice, while libprotobuf's map cannot.
  for (std::uint32_t i = r.below(6); i > 0; --i) pairs[r.text() + "k"] = r.text() + "v";
  for (const auto& [key, value] : pairs) {
    corpus.term_pairs.emplace_back(key, value);
    (*their_corpus.mutable_term_pairs())[key] = value;
  }
}

TEST(SeedWireOracle, RandomRequestsEncodeAsLibprotobufDoes) {
  Random r(20261217);
  for (int round = 0; round < 2000; ++round) {
    TranslateRequest ours;
    oracle::TranslateRequest theirs;
    // Declared outside the branches because the audio spans point into these strings until the
    // encoding at the end of the round.
    std::string source_data;
    std::string target_data;
    // Presence is drawn apart from content: the id can be set and still be empty, which is not the
    // same message as one without the id.
    if (r.coin()) {
      ours.session_id = r.text();
      theirs.mutable_request_meta()->set_session_id(*ours.session_id);
    }
    ours.event = static_cast<std::uint32_t>(r.number());
    theirs.set_event(ours.event);
    if (r.coin()) random_audio(r, source_data, ours.source_audio.emplace(), *theirs.mutable_source_audio());
    if (r.coin()) random_audio(r, target_data, ours.target_audio.emplace(), *theirs.mutable_target_audio());
    if (r.coin()) random_params(r, ours.request.emplace(), *theirs.mutable_request());
    ASSERT_EQ(seed_encode_request(ours), seed_loopback::deterministic_bytes(theirs)) << "round " << round;
  }
}

void random_meta(Random& r, oracle::ResponseMeta& meta) {
  meta.set_session_id(r.text());
  meta.set_sequence(static_cast<std::uint32_t>(r.number()));
  meta.set_status_code(static_cast<std::uint32_t>(r.number()));
  meta.set_message(r.text());
  if (!r.coin()) return;
  oracle::UsageReport& usage = *meta.mutable_usage();
  for (std::uint32_t i = r.below(4); i > 0; --i) {
    oracle::UsageItem& item = *usage.add_items();
    item.set_unit(r.text());
    // At most 99999 / 8 = 12499.875, which a float holds exactly.
    item.set_quantity(static_cast<float>(r.number() % 100000) / 8.0f);
  }
  usage.set_duration_ms(r.number());
}

// Unknown fields of every wire type, which both sides must skip.
void random_unknown(Random& r, google::protobuf::UnknownFieldSet& set, int depth) {
  for (std::uint32_t i = r.below(3); i > 0; --i) {
    // Numbers from 12 to 2011, so that tags of one byte and, from field 16 on, of two bytes are
    // both met.
    const int field = 12 + static_cast<int>(r.below(2000));
    switch (r.below(5)) {
      case 0: set.AddVarint(field, r.number()); break;
      case 1: set.AddFixed32(field, static_cast<std::uint32_t>(r.number())); break;
      case 2: set.AddFixed64(field, r.number()); break;
      case 3: set.AddLengthDelimited(field, r.bytes(20)); break;
      default:
        // Groups nest at most three deep: depths 0, 1 and 2 may open one, and at depth 3 this
        // choice adds nothing.
        if (depth < 3) random_unknown(r, *set.AddGroup(field), depth + 1);
        break;
    }
  }
}

oracle::TranslateResponse random_response(Random& r) {
  oracle::TranslateResponse m;
  if (r.coin()) random_meta(r, *m.mutable_response_meta());
  m.set_event(static_cast<std::uint32_t>(r.number()));
  // Either up to 39 bytes or up to 16383, the largest length that fits a two-byte varint.
  m.set_data(r.bytes(r.coin() ? 40 : 16384));
  m.set_text(r.text());
  m.set_start_time(static_cast<std::uint32_t>(r.number()));
  m.set_end_time(static_cast<std::uint32_t>(r.number()));
  m.set_spk_chg(r.coin());
  m.set_muted_duration_ms(static_cast<std::uint32_t>(r.number()));
  m.set_speaker_id(r.text());
  // These two fields are sometimes left out, because the decoder reports whether they were
  // present.
  if (r.coin()) m.set_detected_language(r.text());
  if (r.coin()) m.set_language_confidence(static_cast<double>(r.number() % 1000) / 1000.0);
  // The generated class has setters for declared fields only, so the unknown ones are added
  // through reflection.
  random_unknown(r, *m.GetReflection()->MutableUnknownFields(&m), 0);
  return m;
}

// Every field the decoder reads, compared with libprotobuf's reading.
void expect_same(const TranslateResponse& ours, const oracle::TranslateResponse& theirs, const std::string& bytes) {
  SCOPED_TRACE(::testing::PrintToString(bytes));
  // The checks for presence and size are fatal because the lines after them dereference or index.
  // A fatal failure leaves this function only, and the caller's loop goes on.
  ASSERT_EQ(ours.response_meta.has_value(), theirs.has_response_meta());
  if (ours.response_meta) {
    const ResponseMeta& a = *ours.response_meta;
    const oracle::ResponseMeta& b = theirs.response_meta();
    EXPECT_EQ(a.session_id, b.session_id());
    EXPECT_EQ(a.sequence, b.sequence());
    EXPECT_EQ(a.status_code, b.status_code());
    EXPECT_EQ(a.message, b.message());
    ASSERT_EQ(a.usage.has_value(), b.has_usage());
    if (a.usage) {
      EXPECT_EQ(a.usage->duration_ms, b.usage().duration_ms());
      ASSERT_EQ(a.usage->items.size(), static_cast<std::size_t>(b.usage().items_size()));
      for (std::size_t i = 0; i < a.usage->items.size(); ++i) {
        EXPECT_EQ(a.usage->items[i].unit, b.usage().items(static_cast<int>(i)).unit());
        // Compared as bits: damaged input can hold a NaN, which is unequal even to itself, and a
        // plain comparison would take -0.0 for 0.0. The double further down is treated the same
        // way.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a.usage->items[i].quantity),
                  std::bit_cast<std::uint32_t>(b.usage().items(static_cast<int>(i)).quantity()));
      }
    }
  }
  EXPECT_EQ(ours.event, theirs.event());
  EXPECT_EQ(ours.data, theirs.data());
  EXPECT_EQ(ours.text, theirs.text());
  EXPECT_EQ(ours.start_time, theirs.start_time());
  EXPECT_EQ(ours.end_time, theirs.end_time());
  EXPECT_EQ(ours.spk_chg, theirs.spk_chg());
  EXPECT_EQ(ours.muted_duration_ms, theirs.muted_duration_ms());
  EXPECT_EQ(ours.speaker_id, theirs.speaker_id());
  ASSERT_EQ(ours.detected_language.has_value(), theirs.has_detected_language());
  if (ours.detected_language) {
    EXPECT_EQ(*ours.detected_language, theirs.detected_language());
  }
  ASSERT_EQ(ours.language_confidence.has_value(), theirs.has_language_confidence());
  if (ours.language_confidence) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*ours.language_confidence),
              std::bit_cast<std::uint64_t>(theirs.language_confidence()));
  }
}

TEST(SeedWireOracle, RandomResponsesDecodeAsLibprotobufDoes) {
  Random r(4242);
  for (int round = 0; round < 1000; ++round) {
    const oracle::TranslateResponse sent = random_response(r);
    const std::string bytes = sent.SerializeAsString();
    auto ours = seed_decode_response(bytes);
    ASSERT_TRUE(ours.has_value()) << ours.error().description;
    // Compared with the message that was sent, so a round needs no second parse by libprotobuf.
    expect_same(*ours, sent, bytes);
  }
}

// Messages cut, grown and flipped at random: what the decoder accepts reads
// the same in libprotobuf, and what libprotobuf refuses the decoder refuses.
TEST(SeedWireOracle, DamagedResponsesNeverReadDifferently) {
  google::protobuf::LogSilencer quiet;  // libprotobuf logs each refusal
  Random r(77);
  // The two counts guard against a test that proves nothing because nearly every message stayed
  // valid or nearly every one broke. Rounds where only our decoder refuses are allowed and go into
  // neither.
  int both_accepted = 0;
  int both_refused = 0;
  for (int round = 0; round < 6000; ++round) {
    oracle::TranslateResponse sent = random_response(r);
    sent.set_data(r.bytes(24));  // keep the damage near the fields
    std::string bytes = sent.SerializeAsString();
    // One to three edits. The loop stops when the message has become empty, as there is then no
    // position left to pick.
    for (std::uint32_t edits = 1 + r.below(3); edits > 0 && !bytes.empty(); --edits) {
      const std::size_t at = r.below(static_cast<std::uint32_t>(bytes.size()));
      // In order: flip one bit, cut everything from the position on, insert a random byte, remove
      // one byte. The last two shift what follows, so lengths and tags no longer line up.
      switch (r.below(4)) {
        case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << r.below(8))); break;
        case 1: bytes.resize(at); break;
        case 2: bytes.insert(at, 1, static_cast<char>(r.below(256))); break;
        default: bytes.erase(at, 1); break;
      }
    }
    auto ours = seed_decode_response(bytes);
    oracle::TranslateResponse theirs;
    const bool their_ok = theirs.ParseFromString(bytes);
    if (ours) {
      // Accepting what libprotobuf refuses is the one disagreement that fails here. If both
      // accept, the values are compared with libprotobuf's reading of the damaged bytes, not with
      // the message sent.
      ASSERT_TRUE(their_ok) << ::testing::PrintToString(bytes);
      expect_same(*ours, theirs, bytes);
      ++both_accepted;
    } else if (!their_ok) {
      ++both_refused;
    }
  }
  // Both branches were exercised in earnest.
  EXPECT_GT(both_accepted, 500);
  EXPECT_GT(both_refused, 1000);
}

}  // namespace
}  // namespace velm::providers::seed
