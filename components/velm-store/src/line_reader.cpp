// Every read of a meeting's lines (the transcript, the upload batches, the
// header's speakers) reads thousands of them; building a document of each
// and then walking it cost more than the query itself. Lines written by this
// program all take the one layout this reader follows; anything else goes
// to the full reader.
#include "line_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <limits>

namespace velm::store {
namespace {

namespace bj = boost::json;

// The members of a line, of its speaker and of a glossary hit, each object's
// keys in the order write_segment writes them.
enum class Slot : std::uint8_t {
  id, stream, speaker, source_lang, target_lang, source_text, target_text, polished_target, stability, start_ms,
  end_ms, glossary_hits, spoken,
  speaker_id, speaker_label,
  hit_term_id, hit_start, hit_end,
  none,
};

constexpr std::array<std::string_view, 13> kLineKeys = {
    "id",         "stream",     "speaker",        "sourceLang", "targetLang", "sourceText",   "targetText",
    "polishedTarget", "stability", "startMs", "endMs", "glossaryHits", "spoken"};
constexpr std::array<std::string_view, 2> kSpeakerKeys = {"id", "label"};
constexpr std::array<std::string_view, 3> kHitKeys = {"termId", "start", "end"};

constexpr std::uint32_t bit_of(Slot slot, Slot first) {
  return 1u << (static_cast<unsigned>(slot) - static_cast<unsigned>(first));
}

// Members a line, a speaker or a hit must have, as bits by key index.
constexpr std::uint32_t kLineRequired = bit_of(Slot::id, Slot::id) | bit_of(Slot::stream, Slot::id) |
                                        bit_of(Slot::target_lang, Slot::id) | bit_of(Slot::source_text, Slot::id) |
                                        bit_of(Slot::target_text, Slot::id) | bit_of(Slot::stability, Slot::id) |
                                        bit_of(Slot::start_ms, Slot::id) | bit_of(Slot::glossary_hits, Slot::id) |
                                        bit_of(Slot::spoken, Slot::id);
constexpr std::uint32_t kSpeakerRequired = bit_of(Slot::speaker_id, Slot::speaker_id);
constexpr std::uint32_t kHitRequired = bit_of(Slot::hit_term_id, Slot::hit_term_id) |
                                       bit_of(Slot::hit_start, Slot::hit_term_id) |
                                       bit_of(Slot::hit_end, Slot::hit_term_id);

// Where the reader stands: which object or array is open.
enum class Level : std::uint8_t { outside, line, speaker, hits, hit, done };

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view name, std::size_t likely) {
  if (likely < N && names[likely] == name) return static_cast<int>(likely);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

class LineHandler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit LineHandler(Segment* out) : out_(*out) {}

  bool complete() const { return level_ == Level::done; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
  // A complete text gives every number whole to on_int64 and the like.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    if (level_ == Level::outside) {
      begin_line();
      return true;
    }
    if (level_ == Level::line && slot_ == Slot::speaker) {
      out_.speaker.emplace();
      return enter(Level::speaker);
    }
    if (level_ == Level::hits) {
      out_.glossary_hits.emplace_back();
      return enter(Level::hit);
    }
    return stop(ec);
  }
  bool on_object_end(std::size_t, bj::error_code& ec) {
    switch (level_) {
      case Level::line:
        if ((line_.seen & kLineRequired) != kLineRequired) return stop(ec);
        level_ = Level::done;
        return true;
      case Level::speaker:
        return (inner_.seen & kSpeakerRequired) == kSpeakerRequired ? leave(Level::line) : stop(ec);
      case Level::hit:
        return (inner_.seen & kHitRequired) == kHitRequired ? leave(Level::hits) : stop(ec);
      default:
        return stop(ec);
    }
  }
  bool on_array_begin(bj::error_code& ec) {
    if (level_ != Level::line || slot_ != Slot::glossary_hits) return stop(ec);
    out_.glossary_hits.clear();
    return enter(Level::hits);
  }
  bool on_array_end(std::size_t, bj::error_code& ec) { return level_ == Level::hits ? leave(Level::line) : stop(ec); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    const std::string_view key = whole(s);
    switch (level_) {
      case Level::line: return take_key(kLineKeys, key, Slot::id, line_, ec);
      case Level::speaker: return take_key(kSpeakerKeys, key, Slot::speaker_id, inner_, ec);
      case Level::hit: return take_key(kHitKeys, key, Slot::hit_term_id, inner_, ec);
      default: return stop(ec);
    }
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    const bool stored = store_string(whole(s));
    text_.clear();
    return stored || stop(ec);
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
    return (i >= 0 && store_unsigned(static_cast<std::uint64_t>(i))) || stop(ec);
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) { return store_unsigned(u) || stop(ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return stop(ec); }
  bool on_bool(bool b, bj::error_code& ec) {
    if (level_ != Level::line || slot_ != Slot::spoken) return stop(ec);
    out_.spoken = b;
    return true;
  }
  bool on_null(bj::error_code& ec) {
    switch (slot_) {
      case Slot::speaker: out_.speaker.reset(); return true;
      case Slot::source_lang: out_.source_lang.reset(); return true;
      case Slot::polished_target: out_.polished_target.reset(); return true;
      case Slot::end_ms: out_.end_ms.reset(); return true;
      case Slot::speaker_label: out_.speaker->label.reset(); return true;
      default: return stop(ec);
    }
  }

 private:
  // Not a line this reader takes; the full reader looks at it again.
  static bool stop(bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }

  void begin_line() {
    level_ = Level::line;
    line_ = Keys();
    // The optional members the text may leave out.
    out_.speaker.reset();
    out_.source_lang.reset();
    out_.polished_target.reset();
    out_.end_ms.reset();
  }
  bool enter(Level level) {
    level_ = level;
    inner_ = Keys();
    return true;
  }
  bool leave(Level level) {
    level_ = level;
    slot_ = Slot::none;
    return true;
  }

  // The text of a key or string whose earlier parts were gathered.
  std::string_view whole(bj::string_view last) {
    if (text_.empty()) return {last.data(), last.size()};
    text_.append(last.data(), last.size());
    return text_;
  }

  // The keys of one open object met so far.
  struct Keys {
    std::uint32_t seen = 0;  // as bits by key index
    std::size_t next = 0;    // the index after the last key: write_segment's order tries it first
  };

  template <std::size_t N>
  bool take_key(const std::array<std::string_view, N>& names, std::string_view key, Slot first, Keys& keys,
                bj::error_code& ec) {
    const int index = index_of(names, key, keys.next);
    text_.clear();
    if (index < 0 || (keys.seen & (1u << index)) != 0) return stop(ec);
    keys.seen |= 1u << index;
    keys.next = static_cast<std::size_t>(index) + 1;
    slot_ = static_cast<Slot>(static_cast<int>(first) + index);
    return true;
  }

  template <class E, std::size_t N>
  static bool store_enum(const std::array<std::string_view, N>& names, std::string_view text, E& target) {
    const int index = index_of(names, text, N);
    if (index < 0) return false;
    target = static_cast<E>(index);
    return true;
  }

  bool store_string(std::string_view text) {
    switch (slot_) {
      case Slot::id: out_.id.assign(text); return true;
      case Slot::stream: return store_enum(kStreamSideTexts, text, out_.stream);
      case Slot::source_lang: return store_enum(kLanguageCodes, text, out_.source_lang.emplace());
      case Slot::target_lang: return store_enum(kLanguageCodes, text, out_.target_lang);
      case Slot::source_text: out_.source_text.assign(text); return true;
      case Slot::target_text: out_.target_text.assign(text); return true;
      case Slot::polished_target: out_.polished_target.emplace(text); return true;
      case Slot::stability: return store_enum(kStabilityTexts, text, out_.stability);
      case Slot::speaker_id: out_.speaker->id.assign(text); return true;
      case Slot::speaker_label: out_.speaker->label.emplace(text); return true;
      case Slot::hit_term_id: out_.glossary_hits.back().term_id.assign(text); return true;
      default: return false;
    }
  }

  bool store_unsigned(std::uint64_t value) {
    constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
    switch (slot_) {
      case Slot::start_ms: out_.start_ms = value; return true;
      case Slot::end_ms: out_.end_ms = value; return true;
      case Slot::hit_start:
      case Slot::hit_end: {
        if (value > kMaxU32) return false;
        GlossaryHit& hit = out_.glossary_hits.back();
        (slot_ == Slot::hit_start ? hit.start : hit.end) = static_cast<std::uint32_t>(value);
        return true;
      }
      default: return false;
    }
  }

  Segment& out_;
  Level level_ = Level::outside;
  Slot slot_ = Slot::none;          // where the next value goes
  Keys line_;                       // the line's keys
  Keys inner_;                      // the open speaker's or hit's keys
  std::string text_;                // the earlier parts of a split key or string
};

}  // namespace

bool read_written_segment(std::string_view text, Segment& out) {
  bj::basic_parser<LineHandler> parser(bj::parse_options(), &out);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size() && parser.handler().complete();
}

}  // namespace velm::store
