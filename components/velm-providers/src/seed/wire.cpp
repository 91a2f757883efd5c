/*
 * Encodes requests to the protocol-buffer wire format and decodes responses from it, without
 * generated code. Encoding walks a message twice through the same emit functions: the Sizer adds
 * up the exact length, the output is allocated once, and the Writer fills it. Decoding runs a
 * Cursor over the bytes and hands each field to a handler that picks it by number, checks its wire
 * type and descends into nested messages. Unknown fields are skipped. The first fault stops the
 * parse, with an error text that names the message and the field.
 */
#include "seed/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "kit/text.h"

namespace velm::providers::seed {

namespace {

// The low three bits of a tag. The values 6 and 7 are not defined by the format, and read_tag
// refuses them.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kGroupStart = 3, kGroupEnd = 4, kFixed32 = 5 };

// Ten bytes of seven bits each are enough for 64 bits; nine would hold only 63.
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxGroupDepth = 100;

// ------------------------------------------------------------ encoding

constexpr std::size_t varint_size(std::uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }
// The wire type is left out, since it fills the three low bits and cannot change the length. Field
// 15 shifts to 120 and takes one byte, field 16 shifts to 128 and takes two.
constexpr std::size_t tag_size(std::uint32_t field) { return varint_size(std::uint64_t{field} << 3); }

// A view of the same bytes, not a copy; the samples must stay alive until they are encoded.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives the bare session id the nested message that the wire format wants around it. Like
// TermEntry it only borrows, and exists for the length of one emit call.
struct RequestMetaView {
  std::string_view session_id;
};
struct TermEntry {
  const std::pair<std::string, std::string>* pair;
};

// One traversal per message, run by the sizer and by the writer alike, so
// that the two can never disagree about what is written.
template <class Sink>
void emit(Sink& s, const RequestMetaView& m) {
  s.bytes(6, m.session_id);
}
template <class Sink>
void emit(Sink& s, const AudioSpec& a) {
  s.bytes(4, a.format);
  s.bytes(5, a.codec);
  s.varint(7, a.rate);
  s.varint(8, a.bits);
  s.varint(9, a.channel);
  s.bytes(14, as_text(a.binary_data));
}
template <class Sink>
void emit(Sink& s, const TermEntry& e) {
  s.bytes(1, e.pair->first);
  s.bytes(2, e.pair->second);
}
template <class Sink>
void emit(Sink& s, const Corpus& c) {
  // Elements of a repeated field are written even when empty, because leaving one out would change
  // how many the service counts.
  for (const std::string& word : c.hot_words) s.repeated_bytes(9, word);
  for (const auto& pair : c.term_pairs) s.message(10, TermEntry{&pair});
}
template <class Sink>
void emit(Sink& s, const RequestParams& r) {
  s.bytes(1, r.mode);
  s.bytes(2, r.source_language);
  s.bytes(3, r.target_language);
  s.bytes(4, r.speaker_id);
  s.varint(5, r.speech_hint);
  s.varint(6, r.auto_detect ? 1 : 0);
  // Presence matters here: an empty corpus is still written, as tag 802 (A2 06) and length 00,
  // while an absent one leaves no trace.
  if (r.corpus) s.message(100, *r.corpus);
}
template <class Sink>
void emit(Sink& s, const TranslateRequest& r) {
  if (r.session_id) s.message(1, RequestMetaView{*r.session_id});
  s.varint(2, r.event);
  if (r.source_audio) s.message(4, *r.source_audio);
  if (r.target_audio) s.message(5, *r.target_audio);
  if (r.request) s.message(6, *r.request);
}

// Counts the bytes a message takes; proto3 leaves out zeros and empties.
struct Sizer {
  std::size_t n = 0;
  void varint(std::uint32_t field, std::uint64_t v) {
    // The test for zero must match the one in Writer::varint; if only one of them skipped a value,
    // the Writer would miss the end of the allocated storage.
    if (v != 0) n += tag_size(field) + varint_size(v);
  }
  void bytes(std::uint32_t field, std::string_view b) {
    if (!b.empty()) repeated_bytes(field, b);
  }
  void repeated_bytes(std::uint32_t field, std::string_view b) { length(field, b.size()); }
  // Only declared here: the body needs size_of, which in turn needs the complete Sizer.
  template <class M>
  void message(std::uint32_t field, const M& m);
  // Tag, length prefix and content. A session id of 36 characters takes 1 + 1 + 36 = 38 bytes, and
  // the message around it 1 + 1 + 38 = 40.
  void length(std::uint32_t field, std::size_t size) { n += tag_size(field) + varint_size(size) + size; }
};

// Nothing is cached: the Writer calls this again for each nested length, which repeats some work
// but needs no table of sizes. The message must not change between sizing and writing.
template <class M>
std::size_t size_of(const M& m) {
  Sizer s;
  emit(s, m);
  return s.n;
}

template <class M>
void Sizer::message(std::uint32_t field, const M& m) {
  length(field, size_of(m));
}

// Writes into storage already sized by the Sizer.
struct Writer {
  // The next byte to write. There is no bounds check; the storage must hold at least
  // size_of(message) bytes.
  char* p;
  // Seven bits at a time, lowest first, with the high bit set on every byte but the last: 2560
  // becomes 80 14.
  void raw_varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
  }
  void tag(std::uint32_t field, WireType type) { raw_varint((std::uint64_t{field} << 3) | type); }
  void varint(std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    tag(field, kVarint);
    raw_varint(v);
  }
  void bytes(std::uint32_t field, std::string_view b) {
    if (!b.empty()) repeated_bytes(field, b);
  }
  void repeated_bytes(std::uint32_t field, std::string_view b) {
    tag(field, kLen);
    raw_varint(b.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
  template <class M>
  void message(std::uint32_t field, const M& m) {
    tag(field, kLen);
    // The length precedes the content on the wire, so it has to be known before the nested message
    // is emitted.
    raw_varint(size_of(m));
    emit(*this, m);
  }
};

// ------------------------------------------------------------ decoding

// One field as read off the wire.
struct Field {
  // Which of the two value members is filled depends on type. A number of 0 is not valid on the
  // wire and so can mark "no field".
  std::uint32_t number = 0;
  std::uint32_t type = kVarint;
  std::uint64_t number_value = 0;  // varint, fixed64, fixed32
  // Points into the input, so it is valid only as long as that buffer.
  std::string_view bytes;          // length-delimited
};

// Reads forward through one message without copying. It keeps the message's name for error texts,
// and nested messages get a cursor of their own over the parent's bytes.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::string_view message) : p_(bytes.data()), end_(p_ + bytes.size()), message_(message) {}

  bool at_end() const { return p_ == end_; }

  // The next field, skipping groups; number 0 when skipped groups ended
  // the message. False with `error` set on a fault.
  bool next(Field& f, std::string& error) {
    for (;;) {
      std::uint64_t tag = 0;
      if (!read_tag(tag, f, error)) return false;
      // Groups that were opened are consumed whole by skip_group, so an end tag seen at this level
      // has no start.
      if (f.type == kGroupEnd) return fail(error, f.number, "end of a group that was not started");
      if (f.type != kGroupStart) return read_value(f, error);
      if (!skip_group(f.number, 1, error)) return false;
      // A group can be the last thing in a message. Reading another tag would then fail as
      // truncated, so the caller gets an empty field instead.
      if (at_end()) {
        f = Field{};
        return true;
      }
    }
  }

  bool fail(std::string& error, std::uint32_t field, std::string_view what) const {
    error = fmt::format("{} field {}: {}", message_, field, what);
    return false;
  }

 private:
  bool read_varint(std::uint64_t& v, std::uint32_t field, std::string& error) {
    v = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
      if (p_ == end_) return fail(error, field, "truncated varint");
      const auto byte = static_cast<std::uint8_t>(*p_++);
      // The reverse of raw_varint: AC 02 gives 44 + (2 << 7) = 300. In a tenth byte the shift is
      // 63, so only its lowest bit survives.
      v |= std::uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return fail(error, field, "varint longer than 10 bytes");
  }

  bool read_tag(std::uint64_t& tag, Field& f, std::string& error) {
    // The field number is not known yet, hence the 0 in errors about the tag itself.
    if (!read_varint(tag, 0, error)) return false;
    if (tag > 0xffffffffu) return fail(error, 0, "tag above 32 bits");
    // A tag of 82 is field 10 (82 >> 3) with wire type 2 (82 & 7), length-delimited.
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.type = static_cast<std::uint32_t>(tag & 7);
    if (f.number == 0) return fail(error, 0, "field number 0");
    if (f.type > kFixed32) return fail(error, f.number, fmt::format("wire type {}", f.type));
    return true;
  }

  bool read_fixed(Field& f, std::size_t size, std::string& error) {
    if (static_cast<std::size_t>(end_ - p_) < size) return fail(error, f.number, "truncated fixed-width value");
    f.number_value = 0;
    // The wire order is little-endian; putting the bytes together by shifts works for any host
    // order and alignment. A four-byte value leaves the upper half zero.
    for (std::size_t i = 0; i < size; ++i) f.number_value |= std::uint64_t{static_cast<std::uint8_t>(p_[i])} << (8 * i);
    p_ += size;
    return true;
  }

  bool read_value(Field& f, std::string& error) {
    switch (f.type) {
      case kVarint: return read_varint(f.number_value, f.number, error);
      case kFixed64: return read_fixed(f, 8, error);
      case kFixed32: return read_fixed(f, 4, error);
      // Only length-delimited is left: both callers deal with group tags before they come here.
      default: break;
    }
    std::uint64_t length = 0;
    if (!read_varint(length, f.number, error)) return false;
    // Compared with the bytes that remain, not by adding to p_, because a length of up to 64 bits
    // could overflow the pointer.
    if (length > static_cast<std::uint64_t>(end_ - p_)) return fail(error, f.number, "length runs past the end");
    f.bytes = std::string_view(p_, static_cast<std::size_t>(length));
    p_ += length;
    return true;
  }

  // Skips to the end of the group `number` opened at `depth`.
  bool skip_group(std::uint32_t number, int depth, std::string& error) {
    // Each nested group is a recursive call, so the limit also bounds the stack. The outermost
    // group has depth 1; the 101st level is refused.
    if (depth > kMaxGroupDepth) return fail(error, number, "groups nested deeper than 100");
    for (;;) {
      if (at_end()) return fail(error, number, "truncated group");
      Field inner;
      std::uint64_t tag = 0;
      if (!read_tag(tag, inner, error)) return false;
      if (inner.type == kGroupEnd) {
        // An end tag must carry the number of the group it closes, or the nesting is broken.
        return inner.number == number || fail(error, inner.number, "group ended under another field number");
      }
      if (inner.type == kGroupStart) {
        if (!skip_group(inner.number, depth + 1, error)) return false;
      } else if (!read_value(inner, error)) {
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
  std::string_view message_;
};

// Runs `on_field(field, error)` for every field of a message; it returns
// false with the error set to refuse the message.
template <class OnField>
bool parse_fields(std::string_view bytes, std::string_view message, std::string& error, OnField&& on_field) {
  Cursor cursor(bytes, message);
  while (!cursor.at_end()) {
    // A fresh Field for each pass, so no value from the field before can show through.
    Field f;
    if (!cursor.next(f, error)) return false;
    if (f.number == 0) break;  // a skipped group ended the message
    if (!on_field(cursor, f, error)) return false;
  }
  return true;
}

constexpr std::string_view wire_name(std::uint32_t type) {
  switch (type) {
    case kVarint: return "varint";
    case kFixed64: return "fixed64";
    case kLen: return "length-delimited";
    case kFixed32: return "fixed32";
    default: return "group";
  }
}

// A known field with another wire type refuses the message rather than being skipped as unknown.
bool expect(const Cursor& c, const Field& f, std::uint32_t type, std::string& error) {
  if (f.type == type) return true;
  return c.fail(error, f.number, fmt::format("wire type {} where {} was expected", wire_name(f.type), wire_name(type)));
}

// Ids and status texts are ASCII: those skip the full check.
bool text_is_utf8(std::string_view bytes) {
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  return ascii || valid_utf8(bytes);
}

// The text is copied out of the input. When a field occurs twice the later one replaces the
// earlier, as protocol buffers prescribe for single values.
bool read_string(const Cursor& c, const Field& f, std::string& out, std::string& error) {
  if (!expect(c, f, kLen, error)) return false;
  if (!text_is_utf8(f.bytes)) return c.fail(error, f.number, "text that is not UTF-8");
  out.assign(f.bytes);
  return true;
}

// Without the UTF-8 check of read_string, as the content is arbitrary binary data.
bool read_bytes(const Cursor& c, const Field& f, std::string& out, std::string& error) {
  if (!expect(c, f, kLen, error)) return false;
  out.assign(f.bytes);
  return true;
}

bool read_u32(const Cursor& c, const Field& f, std::uint32_t& out, std::string& error) {
  if (!expect(c, f, kVarint, error)) return false;
  // A larger varint keeps its low 32 bits, as protocol-buffer parsers do: 0x100000005 reads as 5.
  out = static_cast<std::uint32_t>(f.number_value);
  return true;
}

bool parse_usage_item(std::string_view bytes, UsageItem& item, std::string& error) {
  return parse_fields(bytes, "UsageItem", error, [&](const Cursor& c, const Field& f, std::string& e) {
    switch (f.number) {
      case 1: return read_string(c, f, item.unit, e);
      case 2:
        if (!expect(c, f, kFixed32, e)) return false;
        // The four bytes are the bit pattern of the float, so they are reinterpreted and not
        // converted as a number.
        item.quantity = std::bit_cast<float>(static_cast<std::uint32_t>(f.number_value));
        return true;
      // The cursor is already past an unknown field, so accepting it is enough to ignore it;
      // fields the service adds later do no harm.
      default: return true;
    }
  });
}

bool parse_usage(std::string_view bytes, UsageReport& usage, std::string& error) {
  return parse_fields(bytes, "UsageReport", error, [&](const Cursor& c, const Field& f, std::string& e) {
    switch (f.number) {
      case 1:
        if (!expect(c, f, kLen, e)) return false;
        // Each occurrence appends an item and is parsed in place. A fault leaves it half filled,
        // but then the whole response is refused.
        return parse_usage_item(f.bytes, usage.items.emplace_back(), e);
      case 2:
        if (!expect(c, f, kVarint, e)) return false;
        usage.duration_ms = f.number_value;
        return true;
      default: return true;
    }
  });
}

bool parse_meta(std::string_view bytes, ResponseMeta& meta, std::string& error) {
  return parse_fields(bytes, "ResponseMeta", error, [&](const Cursor& c, const Field& f, std::string& e) {
    switch (f.number) {
      case 1: return read_string(c, f, meta.session_id, e);
      case 2: return read_u32(c, f, meta.sequence, e);
      case 3: return read_u32(c, f, meta.status_code, e);
      case 4: return read_string(c, f, meta.message, e);
      case 5:
        if (!expect(c, f, kLen, e)) return false;
        // Created only once: a second occurrence merges into the same report, adding its items to
        // those already there.
        if (!meta.usage) meta.usage.emplace();
        return parse_usage(f.bytes, *meta.usage, e);
      default: return true;
    }
  });
}

bool parse_response_field(const Cursor& c, const Field& f, TranslateResponse& r, std::string& e) {
  switch (f.number) {
    case 1:
      if (!expect(c, f, kLen, e)) return false;
      if (!r.response_meta) r.response_meta.emplace();
      return parse_meta(f.bytes, *r.response_meta, e);
    case 2: return read_u32(c, f, r.event, e);
    case 3: return read_bytes(c, f, r.data, e);
    case 4: return read_string(c, f, r.text, e);
    case 5: return read_u32(c, f, r.start_time, e);
    case 6: return read_u32(c, f, r.end_time, e);
    case 7:
      if (!expect(c, f, kVarint, e)) return false;
      r.spk_chg = f.number_value != 0;
      return true;
    case 8: return read_u32(c, f, r.muted_duration_ms, e);
    case 9: return read_string(c, f, r.speaker_id, e);
    // The emplace runs before the text is read, so a language sent as an empty string still counts
    // as present.
    case 10: return read_string(c, f, r.detected_language.emplace(), e);
    case 11:
      if (!expect(c, f, kFixed64, e)) return false;
      r.language_confidence = std::bit_cast<double>(f.number_value);
      return true;
    default: return true;
  }
}

}  // namespace

void seed_encode_request(const TranslateRequest& request, std::string& out) {
  // Sized exactly, so the Writer ends at the last byte. A string passed in again keeps its
  // capacity.
  out.resize(size_of(request));
  Writer writer{out.data()};
  emit(writer, request);
}

std::string seed_encode_request(const TranslateRequest& request) {
  std::string out;
  seed_encode_request(request, out);
  return out;
}

std::expected<void, SeedDecodeError> seed_decode_response(std::string_view bytes, TranslateResponse& out) {
  // Fields that are absent on the wire are not touched by the parse, so each member is reset here;
  // one left out would carry over from the previous response. Clearing them singly, rather than
  // assigning a new object, keeps the capacity of the data and text buffers.
  out.response_meta.reset();
  out.event = 0;
  out.data.clear();
  out.text.clear();
  out.start_time = 0;
  out.end_time = 0;
  out.spk_chg = false;
  out.muted_duration_ms = 0;
  out.speaker_id.clear();
  out.detected_language.reset();
  out.language_confidence.reset();
  std::string error;
  const bool ok = parse_fields(bytes, "TranslateResponse", error, [&](const Cursor& c, const Field& f, std::string& e) {
    return parse_response_field(c, f, out, e);
  });
  // On failure out may hold the fields read before the fault and must not be used.
  if (!ok) return std::unexpected(SeedDecodeError{std::move(error)});
  return {};
}

// For single use: a new response each time, with no buffers to carry over.
std::expected<TranslateResponse, SeedDecodeError> seed_decode_response(std::string_view bytes) {
  TranslateResponse response;
  auto decoded = seed_decode_response(bytes, response);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return response;
}

}  // namespace velm::providers::seed
