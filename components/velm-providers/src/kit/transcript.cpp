/*
 * Turns deltas into provider events in two layers. The free functions decode UTF-8 forwards and
 * backwards and find sentence ends; the segmenter buffers each side's text, gives finished
 * sentences rising numbers and closes an item once both sides' counters have passed it. Text goes
 * from push_delta through find_sentence_end to make_final, and what remains is sent as a partial
 * under the next number. Timers finish text that stopped growing, move a silent side past its
 * partner's sentences and level the counters after a longer silence. The owner has to call
 * on_deadline when next_deadline falls due.
 */
#include "kit/transcript.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace velm::providers {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One code point at `i`; a malformed byte decodes as U+FFFD of length one.
Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  // The shift leaves the lead's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For e3 80
  // 82 the value grows from 0x3 to 0xc0 to 0x3002.
  char32_t cp = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, len};
}

// The code point that ends just before byte `end` (`end` > 0).
Decoded decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  Decoded d = decode(s, start);
  // When the sequence found does not end exactly at `end`, the last byte counts alone as
  // malformed. The length is at least one either way, so backward scans always advance.
  if (start + d.len != end) return {0xfffd, 1};
  return d;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Weak terminators also occur inside numbers and names, so they need white space after them to end
// a sentence; the strong, East Asian ones end it at once.
bool is_weak_terminator(char32_t c) { return c == '!' || c == '.' || c == '?' || c == 0x061f || c == 0x0964; }
bool is_strong_terminator(char32_t c) { return c == 0x3002 || c == 0xff01 || c == 0xff1f || c == 0xff61; }
bool is_terminator(char32_t c) { return is_weak_terminator(c) || is_strong_terminator(c); }

bool is_closer(char32_t c) {
  switch (c) {
    case 0x22: case 0x27: case 0x29: case 0x5d: case 0xbb: case 0x2019: case 0x201d:
    case 0x203a: case 0x300d: case 0x300f: case 0x3011: case 0xff09:
      return true;
    default:
      return false;
  }
}

bool is_word_edge(char32_t c) { return is_closer(c) || c == 0x28 || c == 0x201c; }

// Lower case and without the final dot, because the word compared stops before it: "e.g. this" is
// looked up as "e.g".
constexpr std::array<std::string_view, 24> kAbbreviations{
    "mr", "ms", "dr", "sr", "jr", "st", "vs", "co", "no", "hr", "fr", "mrs",
    "etc", "inc", "ltd", "e.g", "i.e", "u.s", "a.m", "p.m", "sra", "dra", "prof", "srta"};

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    if (!is_white(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const Decoded d = decode_before(s, end);
    if (!is_white(d.cp)) break;
    end -= d.len;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Whether the word before a lone "." keeps the sentence going: an initial
// ("J. Smith") or a known abbreviation ("Dr. Smith").
bool continues_after_dot(std::string_view text, std::size_t dot) {
  std::size_t start = dot;
  while (start > 0) {
    const Decoded d = decode_before(text, start);
    if (is_white(d.cp)) break;
    start -= d.len;
  }
  // Opening brackets and quotes are stripped next, so that ("Dr. is looked up as "dr".
  std::string_view word = text.substr(start, dot - start);
  while (!word.empty()) {
    const Decoded d = decode(word, 0);
    if (!is_word_edge(d.cp)) break;
    word.remove_prefix(d.len);
  }
  if (word.empty()) return false;
  const Decoded first = decode(word, 0);
  if (first.len == word.size()) {
    const auto c = static_cast<UChar32>(first.cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) && u_hasBinaryProperty(c, UCHAR_UPPERCASE)) return true;
  }
  std::string lower;
  // The root locale keeps the result independent of the system's language; Turkish rules, for one,
  // would lower "I" differently.
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

// Byte position just after the first sentence end in `text`, if any.
std::optional<std::size_t> find_sentence_end(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode(text, pos);
    if (!is_terminator(d.cp)) {
      pos += d.len;
      continue;
    }
    const std::size_t p = pos;
    bool strong = is_strong_terminator(d.cp);
    std::size_t e = p + d.len;
    // Stays true only for a terminator with no closer or second terminator after it. The loop
    // takes such a run into the sentence, so "?!" and a closing quote are not left to start the
    // next one.
    bool lone = true;
    while (e < text.size()) {
      const Decoded next = decode(text, e);
      if (!is_closer(next.cp) && !is_terminator(next.cp)) break;
      strong = strong || is_strong_terminator(next.cp);
      e += next.len;
      lone = false;
    }
    if (strong) return e;
    // The next delta may still continue this: "3." can grow into "3.5".
    if (e == text.size()) return std::nullopt;
    if (!is_white(decode(text, e).cp)) {
      pos = e;  // "3.5", "U.S.A", "a.b"
      continue;
    }
    // Only a single "." can belong to an abbreviation or initial; "?" or "..." before white space
    // ends the sentence.
    if (d.cp != '.' || !lone) return e;
    if (continues_after_dot(text, p)) {
      pos = e;
      continue;
    }
    return e;
  }
  return std::nullopt;
}

}  // namespace

TranscriptSegmenter::TranscriptSegmenter(std::string id_prefix) : id_prefix_(std::move(id_prefix)) {}

std::string TranscriptSegmenter::item_id(std::uint64_t number) const {
  std::string id = id_prefix_;
  id += '-';
  id += std::to_string(number);
  return id;
}

std::optional<std::string> TranscriptSegmenter::growing_item_id(TranscriptSide side) const {
  const SideBuffer& b = buffer(side);
  if (is_blank(b.text)) return std::nullopt;
  return item_id(b.next_number);
}

// Unlike find_sentence_end, it asks for no white space after the terminator and knows no
// abbreviations, so "Dr." counts too. In cut_instant that merely shortens the wait.
bool TranscriptSegmenter::ends_with_terminator(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const Decoded d = decode_before(text, end);
    if (!is_white(d.cp)) break;
    end -= d.len;
  }
  while (end > 0) {
    const Decoded d = decode_before(text, end);
    if (!is_closer(d.cp)) break;
    end -= d.len;
  }
  return end > 0 && is_terminator(decode_before(text, end).cp);
}

void TranscriptSegmenter::emit_text(TranscriptSide side, bool is_final, std::uint64_t number, std::string_view text,
                                    std::vector<ProviderEvent>& out) {
  if (side == TranscriptSide::source) {
    out.emplace_back(event::SourceText{source_language_, is_final, std::nullopt, item_id(number), std::string(text)});
  } else {
    out.emplace_back(event::TargetText{is_final, std::nullopt, item_id(number), std::string(text)});
  }
}

void TranscriptSegmenter::make_final(TranscriptSide side, std::string_view sentence, Instant now,
                                     std::vector<ProviderEvent>& out) {
  SideBuffer& b = buffer(side);
  // Cleared even when there is no sentence, so the mark does not carry over to the side's next
  // text.
  b.turn_complete = false;
  if (sentence.empty()) return;
  const std::uint64_t n = b.next_number++;
  // The time kept here is what catch_up_instant measures the other side's delay from.
  b.finals.emplace_back(n, now);
  open_items_.insert(n);
  emit_text(side, true, n, sentence, out);
}

void TranscriptSegmenter::push_delta(TranscriptSide side, std::string_view delta, Instant now,
                                     std::vector<ProviderEvent>& out) {
  if (delta.empty()) return;
  SideBuffer& b = buffer(side);
  last_activity_ = now;
  b.last_update = now;
  b.text += delta;
  std::size_t consumed = 0;  // bytes of `text` already cut off
  for (;;) {
    const std::string_view rest_of_text = std::string_view(b.text).substr(consumed);
    const auto end = find_sentence_end(rest_of_text);
    if (!end) break;
    const std::string_view rest = rest_of_text.substr(*end);
    // A complete sentence with nothing after it stays partial, since a closing quote may still
    // arrive; the timer finishes it. "Hi. How" gives the final "Hi." and the partial "How", while
    // "Hi. " gives only the partial "Hi.".
    if (is_blank(rest)) break;
    make_final(side, trim(rest_of_text.substr(0, *end)), now, out);
    consumed += *end;
  }
  if (consumed > 0) b.text.erase(0, consumed);
  // Closed items are reported before the new partial, whose number is not below the smaller
  // counter and so stays open.
  settle(out);
  const std::string_view partial = trim(b.text);
  if (!partial.empty()) {
    open_items_.insert(b.next_number);
    emit_text(side, false, b.next_number, partial, out);
  }
}

void TranscriptSegmenter::settle(std::vector<ProviderEvent>& out) {
  // With the counters at 3 and 2, open items 0 and 1 are closed and 2 stays open, as one side may
  // still add to it.
  const std::uint64_t m = std::min(source_.next_number, target_.next_number);
  while (!open_items_.empty() && *open_items_.begin() < m) {
    out.emplace_back(event::ItemDone{item_id(*open_items_.begin())});
    open_items_.erase(open_items_.begin());
  }
  // A final is dropped once the other side has passed its number; those left over are what
  // catch_up_instant looks at.
  std::erase_if(source_.finals, [&](const auto& f) { return f.first < target_.next_number; });
  std::erase_if(target_.finals, [&](const auto& f) { return f.first < source_.next_number; });
}

std::optional<TranscriptSegmenter::Instant> TranscriptSegmenter::cut_instant(TranscriptSide side) const {
  const SideBuffer& b = buffer(side);
  if (!b.last_update || is_blank(b.text)) return std::nullopt;
  // Text last changed at 1000 ms is cut at 1900 ms if it looks complete, otherwise at 3500 ms.
  const bool soon = b.turn_complete || flushed_ || ends_with_terminator(b.text);
  return *b.last_update + (soon ? kSettleDelay : kPauseDelay);
}

std::optional<TranscriptSegmenter::Instant> TranscriptSegmenter::catch_up_instant(TranscriptSide side) const {
  const SideBuffer& b = buffer(side);
  // A side with text of its own is still producing the counterpart, so it is not moved on.
  if (!is_blank(b.text)) return std::nullopt;
  for (const auto& [number, at] : other(side).finals) {
    if (number < b.next_number) continue;
    Instant due = at + kPauseDelay;
    // Both pauses must have run out: a partner's final at 1000 ms and an own update at 2000 ms
    // give 4500 ms.
    if (b.last_update) due = std::max(due, *b.last_update + kPauseDelay);
    return due;
  }
  return std::nullopt;
}

bool TranscriptSegmenter::idle_reset_pending() const {
  // With no text left, there is work only if the counters differ, an item is open or the flush
  // mark is set. The reset removes these conditions, so the deadline does not keep firing.
  return is_blank(source_.text) && is_blank(target_.text) &&
         (source_.next_number != target_.next_number || !open_items_.empty() || flushed_);
}

std::optional<TranscriptSegmenter::Instant> TranscriptSegmenter::next_deadline() const {
  std::optional<Instant> best;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const TranscriptSide side : {TranscriptSide::source, TranscriptSide::target}) {
    consider(cut_instant(side));
    consider(catch_up_instant(side));
  }
  if (last_activity_ && idle_reset_pending()) consider(*last_activity_ + kIdleResetDelay);
  return best;
}

void TranscriptSegmenter::on_deadline(Instant now, std::vector<ProviderEvent>& out) {
  // Cuts come before catching up, because they change the counters and finals that the second loop
  // reads.
  for (const TranscriptSide side : {TranscriptSide::source, TranscriptSide::target}) {
    const auto due = cut_instant(side);
    if (due && *due <= now) finalize_side(side, now, out);
  }
  for (const TranscriptSide side : {TranscriptSide::source, TranscriptSide::target}) {
    const auto due = catch_up_instant(side);
    if (!due || *due > now) continue;
    SideBuffer& b = buffer(side);
    std::optional<std::uint64_t> largest;
    for (const auto& [number, at] : other(side).finals) {
      // Skips only sentences that have waited the full pause: at counter 2, with 2 and 3 old and 4
      // fresh, the counter becomes 4.
      if (number >= b.next_number && at + kPauseDelay <= now) largest = std::max(largest.value_or(number), number);
    }
    if (largest) b.next_number = *largest + 1;
  }
  if (last_activity_ && idle_reset_pending() && *last_activity_ + kIdleResetDelay <= now) {
    // Levelling to the larger counter pairs the next sentences again without reusing an id.
    const std::uint64_t top = std::max(source_.next_number, target_.next_number);
    for (SideBuffer* b : {&source_, &target_}) {
      b->next_number = top;
      b->text.clear();
      b->turn_complete = false;
      b->finals.clear();
    }
    flushed_ = false;
  }
  settle(out);
}

void TranscriptSegmenter::finalize_side(TranscriptSide side, Instant now, std::vector<ProviderEvent>& out) {
  SideBuffer& b = buffer(side);
  // The local string must outlive make_final, which gets a view into it.
  const std::string text = std::move(b.text);
  b.text.clear();
  make_final(side, trim(text), now, out);
}

void TranscriptSegmenter::finish_all(Instant now, std::vector<ProviderEvent>& out) {
  finalize_side(TranscriptSide::source, now, out);
  finalize_side(TranscriptSide::target, now, out);
  // Taken after both sides are finished, since each may have used up a number. Counters 5 and 3
  // both become 5, so settle closes the open items up to 4.
  const std::uint64_t top = std::max(source_.next_number, target_.next_number);
  for (SideBuffer* b : {&source_, &target_}) {
    b->next_number = top;
    b->text.clear();
    b->finals.clear();
    b->turn_complete = false;
  }
  flushed_ = false;
  settle(out);
}

}  // namespace velm::providers
