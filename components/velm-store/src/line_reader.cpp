// Every read of a meeting's lines (the transcript, the upload batches, the
// header's speakers) reads thousands of them; building a JSON document of
// each and then walking it cost more than the query itself. Lines written by
// this program all take write_segment's one layout, which this reader
// follows byte by byte; anything else goes to the full reader.
#include "line_reader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velm::store {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

constexpr std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Whether eight bytes of a string are all printable ASCII other than the
// quote and the backslash: texts are read eight bytes a step while they are.
constexpr bool plain(std::uint64_t x) {
  const std::uint64_t control = (x - 0x20 * kOnes) & ~x;
  return ((control | x | zero_bytes(x ^ ('"' * kOnes)) | zero_bytes(x ^ ('\\' * kOnes))) & kHighs) == 0;
}
static_assert(plain(0x7E7E202020212323) && plain(0x5D5B5D5B5D5B5D5B));
static_assert(!plain(0x4141412241414141) && !plain(0x414141415C414141) && !plain(0x1F41414141414141) &&
              !plain(0x41414141414141C3) && !plain(0x4141414141410041));

// The bytes of a well-formed UTF-8 sequence after its lead byte, and the
// range its second byte must lie in (the later ones are all 80..BF); 0 for a
// byte that cannot lead.
struct Lead {
  std::uint8_t more = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> leads{};
  for (int b = 0xC2; b <= 0xDF; ++b) leads[b] = {1, 0x80, 0xBF};
  for (int b = 0xE0; b <= 0xEF; ++b) leads[b] = {2, 0x80, 0xBF};
  leads[0xE0].low = 0xA0;   // no overlong forms
  leads[0xED].high = 0x9F;  // no surrogates
  for (int b = 0xF0; b <= 0xF4; ++b) leads[b] = {3, 0x80, 0xBF};
  leads[0xF0].low = 0x90;   // no overlong forms
  leads[0xF4].high = 0x8F;  // nothing beyond U+10FFFF
  return leads;
}();

// The control characters the writer escapes with a letter.
char unescaped(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the text from the front; each step consumes what it matched, and a
// false step ends the reading.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  // Inlined, so that each member's key is compared at its fixed length.
  [[gnu::always_inline]] bool literal(std::string_view expected) {
    if (static_cast<std::size_t>(end_ - p_) < expected.size() ||
        std::memcmp(p_, expected.data(), expected.size()) != 0) {
      return false;
    }
    p_ += expected.size();
    return true;
  }

  // A string with the writer's escapes: the letters above and \u00XX for the
  // other control characters. Its bytes must be well-formed UTF-8.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    out.clear();
    const char* run = p_;
    while (p_ < end_) {
      std::uint64_t eight = 0;
      if (end_ - p_ >= 8 && (std::memcpy(&eight, p_, 8), plain(eight))) {
        p_ += 8;
        continue;
      }
      const auto byte = static_cast<unsigned char>(*p_);
      if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
        ++p_;
      } else if (byte == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      } else if (byte == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        run = p_;
      } else if (byte < 0x20 || !utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    return string(out.emplace());
  }

  // One of `names`, written as a plain string.
  template <class E, std::size_t N>
  bool name(const std::array<std::string_view, N>& names, E& out) {
    if (!literal("\"")) return false;
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view n = names[i];
      if (static_cast<std::size_t>(end_ - p_) > n.size() && std::memcmp(p_, n.data(), n.size()) == 0 &&
          p_[n.size()] == '"') {
        p_ += n.size() + 1;
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }

  // A JSON integer without sign, fraction or exponent, at most `max`.
  bool number(std::uint64_t& out, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const char* first = p_;
    std::uint64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (max - digit) / 10) return false;
      value = value * 10 + digit;
      ++p_;
    }
    // "0" alone, but never a leading zero; a fraction or exponent is a float.
    if (p_ == first || (*first == '0' && p_ - first > 1)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = value;
    return true;
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }

 private:
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    if (p_[1] != 'u') {
      const char c = unescaped(p_[1]);
      if (c == 0) return false;
      out += c;
      p_ += 2;
      return true;
    }
    if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
    const int high = hex_digit(p_[4]);
    const int low = hex_digit(p_[5]);
    if (high < 0 || high > 1 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    p_ += 6;
    return true;
  }

  bool utf8_sequence() {
    const Lead lead = kLeads[static_cast<unsigned char>(*p_)];
    if (lead.more == 0 || end_ - p_ <= lead.more) return false;
    const auto second = static_cast<unsigned char>(p_[1]);
    if (second < lead.low || second > lead.high) return false;
    for (int i = 2; i <= lead.more; ++i) {
      if ((static_cast<unsigned char>(p_[i]) & 0xC0) != 0x80) return false;
    }
    p_ += lead.more + 1;
    return true;
  }

  const char* p_;
  const char* end_;
};

bool read_speaker(Cursor& c, std::optional<Speaker>& out) {
  if (c.literal("null")) {
    out.reset();
    return true;
  }
  Speaker& speaker = out.emplace();
  return c.literal("{\"id\":") && c.string(speaker.id) && c.literal(",\"label\":") &&
         c.optional_string(speaker.label) && c.literal("}");
}

bool read_source_lang(Cursor& c, std::optional<Language>& out) {
  if (c.literal("null")) {
    out.reset();
    return true;
  }
  return c.name(kLanguageCodes, out.emplace());
}

bool read_end_ms(Cursor& c, std::optional<std::uint64_t>& out) {
  if (c.literal("null")) {
    out.reset();
    return true;
  }
  return c.number(out.emplace());
}

bool read_hit(Cursor& c, GlossaryHit& hit) {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (!(c.literal("{\"termId\":") && c.string(hit.term_id) && c.literal(",\"start\":") && c.number(start, kMaxU32) &&
        c.literal(",\"end\":") && c.number(end, kMaxU32) && c.literal("}"))) {
    return false;
  }
  hit.start = static_cast<std::uint32_t>(start);
  hit.end = static_cast<std::uint32_t>(end);
  return true;
}

bool read_hits(Cursor& c, std::vector<GlossaryHit>& hits) {
  hits.clear();
  if (!c.literal("[")) return false;
  if (c.literal("]")) return true;
  do {
    if (!read_hit(c, hits.emplace_back())) return false;
  } while (c.literal(","));
  return c.literal("]");
}

}  // namespace

bool read_written_segment(std::string_view text, Segment& out) {
  Cursor c(text);
  return c.literal("{\"id\":") && c.string(out.id) &&                                  //
         c.literal(",\"stream\":") && c.name(kStreamSideTexts, out.stream) &&             //
         c.literal(",\"speaker\":") && read_speaker(c, out.speaker) &&                    //
         c.literal(",\"sourceLang\":") && read_source_lang(c, out.source_lang) &&         //
         c.literal(",\"targetLang\":") && c.name(kLanguageCodes, out.target_lang) &&      //
         c.literal(",\"sourceText\":") && c.string(out.source_text) &&                    //
         c.literal(",\"targetText\":") && c.string(out.target_text) &&                    //
         c.literal(",\"polishedTarget\":") && c.optional_string(out.polished_target) &&   //
         c.literal(",\"stability\":") && c.name(kStabilityTexts, out.stability) &&        //
         c.literal(",\"startMs\":") && c.number(out.start_ms) &&                          //
         c.literal(",\"endMs\":") && read_end_ms(c, out.end_ms) &&                        //
         c.literal(",\"glossaryHits\":") && read_hits(c, out.glossary_hits) &&            //
         c.literal(",\"spoken\":") && c.boolean(out.spoken) &&                            //
         c.literal("}") && c.at_end();
}

}  // namespace velm::store
