/*
 * Holds a session's subtitle lines from their first text to the closed list. Text updates find or
 * create a record by side and item key and hand back a copy for display at a limited rate;
 * close_segment() makes the line final, puts it in the closed list and passes a copy to the
 * recorder. Both sides draw their numbers from one counter, and an item keeps its number after its
 * record has left the recent ring. No method takes a lock, so callers on several threads have to
 * share one around the table.
 */
#include "live_segments.h"

#include <charconv>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "glossary.h"

namespace velm::engine {

namespace {

constexpr std::size_t side_index(StreamSide side) { return static_cast<std::size_t>(side); }

std::string segment_id(StreamSide side, std::uint64_t number) {
  std::string id(fmt_stream_side(side));
  id.push_back('-');
  id.append(std::to_string(number));
  return id;
}

// The number of an id "them-12" or "me-3"; the caller checks the side by
// comparing the whole id with the record's.
std::optional<std::uint64_t> segment_number(std::string_view id) {
  // The part after the last dash has to be a number as a whole: "them-", "them-1x" and a number
  // beyond 64 bits give none.
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t number = 0;
  const char* first = id.data() + dash + 1;
  const char* last = id.data() + id.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return number;
}

// A hint names the speaker well enough to show it when it holds a letter and
// is longer than three characters ("Speaker 2", "Anna"); "1", "S2" or "spk"
// only identify.
bool hint_is_label(std::string_view hint) {
  // Counts characters, not bytes: "Åsa" takes four bytes but is three characters, so it is no
  // label. A malformed sequence comes back negative and counts as a character without being a
  // letter.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hint.data());
  const auto length = static_cast<std::int32_t>(hint.size());
  std::size_t chars = 0;
  bool alphabetic = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    ++chars;
    if (c >= 0 && u_isUAlphabetic(c)) alphabetic = true;
  }
  return alphabetic && chars > 3;
}

// Only the other side's lines take a hint. "Anna" becomes both id and label, while "S2" becomes
// the id alone.
void apply_speaker_hint(store::Segment& segment, const std::optional<std::string>& hint) {
  if (segment.stream != StreamSide::them || !hint || hint->empty()) return;
  const bool labelled = hint_is_label(*hint);
  if (segment.speaker && segment.speaker->id == *hint && segment.speaker->label.has_value() == labelled &&
      (!labelled || *segment.speaker->label == *hint)) {
    return;  // unchanged: the provider repeats the hint with every delta
  }
  if (!segment.speaker) segment.speaker.emplace();
  segment.speaker->id.assign(*hint);
  if (labelled) {
    segment.speaker->label = *hint;
  } else {
    // A label left from an earlier hint would name the wrong speaker next to the new id.
    segment.speaker->label.reset();
  }
}

}  // namespace

// origin_ is read from clock_, so clock_ has to be declared before it in the class. Segment times
// count from this moment.
LiveSegments::LiveSegments(std::shared_ptr<runtime::Clock> clock, std::vector<store::GlossaryTerm> terms)
    : clock_(std::move(clock)), origin_(clock_->now()), terms_(std::move(terms)) {}

std::uint64_t LiveSegments::elapsed_ms() const {
  const auto now = clock_->now();
  // A negative difference would turn into a huge number in the unsigned result.
  if (now <= origin_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count());
}

// Looks up in two steps, from item key to number and from number to record. Null means an unknown
// item or one whose record was evicted; nothing is created.
LiveSegments::Record* LiveSegments::find_record(StreamSide side, std::string_view item_key) {
  const auto& items = items_[side_index(side)];
  const auto item = items.find(item_key);
  if (item == items.end()) return nullptr;
  const auto record = records_.find(item->second);
  return record == records_.end() ? nullptr : &record->second;
}

const LiveSegments::Record* LiveSegments::find_record(StreamSide side, std::string_view item_key) const {
  // The cast is sound because the other overload changes nothing.
  return const_cast<LiveSegments*>(this)->find_record(side, item_key);
}

// Serves new items and evicted ones that return, so the caller gives the number. The start time is
// the moment of this call.
LiveSegments::Record& LiveSegments::insert_record(StreamSide side, std::string_view item_key, Number number,
                                                  std::optional<Language> source_lang, Language target_lang) {
  Record& record = records_[number];
  store::Segment& segment = record.segment;
  segment.id = segment_id(side, number);
  segment.stream = side;
  segment.start_ms = elapsed_ms();
  segment.source_lang = source_lang;
  segment.target_lang = target_lang;
  auto& pending = pending_speakers_[side_index(side)];
  // A speaker announced before the item's first text is used here and removed, so it is applied
  // once.
  if (const auto speaker = pending.find(item_key); speaker != pending.end()) {
    segment.speaker = store::Speaker{std::move(speaker->second), std::nullopt};
    pending.erase(speaker);
  }
  return record;
}

LiveSegments::Record& LiveSegments::record_for_item(StreamSide side, std::string_view item_key,
                                                    std::optional<Language> source_lang, Language target_lang) {
  auto& items = items_[side_index(side)];
  if (const auto item = items.find(item_key); item != items.end()) {
    if (const auto record = records_.find(item->second); record != records_.end()) return record->second;
    // Evicted by newer segments: the record comes back under its old id,
    // outside the recent ring (it no longer belongs among the newest lines).
    // A closed segment resumes from its closed entry, so that closing it
    // again does not replace that entry with an empty line; any other starts
    // bare.
    if (const auto at = closed_at_.find(item->second); at != closed_at_.end()) {
      Record& record = records_[item->second];
      // The copy has no last emission, so the next update of this line goes out at once.
      record.segment = closed_[at->second];
      return record;
    }
    return insert_record(side, item_key, item->second, source_lang, target_lang);
  }
  // One counter for both sides keeps the numbers unique as keys of records_: after "them-1" the
  // first line of the other side is "me-2".
  const Number number = ++counter_;
  items.emplace(std::string(item_key), number);
  Record& record = insert_record(side, item_key, number, source_lang, target_lang);
  recent_.push_back(number);
  // Evicts by age of creation, whether or not the line is closed. The item keeps its entry in
  // `items`, which is how a late update finds its old number again.
  while (recent_.size() > kRecentLimit) {
    records_.erase(recent_.front());
    recent_.pop_front();
  }
  return record;
}

store::Segment& LiveSegments::segment_for_item(StreamSide side, std::string_view item_key,
                                               std::optional<Language> source_lang, Language target_lang) {
  return record_for_item(side, item_key, source_lang, target_lang).segment;
}

// Returns a copy unless the record's last one is more recent than kEmitInterval. Text held back is
// not lost: it stays in the record, and the next copy carries it.
std::optional<store::Segment> LiveSegments::emit_throttled(Record& record) {
  const auto now = clock_->now();
  if (record.last_emission && now - *record.last_emission < kEmitInterval) return std::nullopt;
  record.last_emission = now;
  return record.segment;
}

std::optional<store::Segment> LiveSegments::update_source_text(StreamSide side, std::string_view item_key,
                                                               std::string_view text,
                                                               const std::optional<std::string>& speaker_hint,
                                                               std::optional<Language> detected,
                                                               Language target_lang) {
  Record& record = record_for_item(side, item_key, detected, target_lang);
  store::Segment& segment = record.segment;
  // `text` is the line's whole text so far and replaces the former one. Without a detected
  // language the one already known stays.
  segment.source_text.assign(text);
  if (detected) segment.source_lang = detected;
  // Spoken in the target language: nothing to translate.
  if (segment.source_lang == segment.target_lang) segment.target_text.clear();
  apply_speaker_hint(segment, speaker_hint);
  return emit_throttled(record);
}

std::optional<store::Segment> LiveSegments::update_target_text(StreamSide side, std::string_view item_key,
                                                               std::string_view text,
                                                               const std::optional<std::string>& speaker_hint,
                                                               Language target_lang) {
  // A translation may come before the source text, so the record can start here without a source
  // language.
  Record& record = record_for_item(side, item_key, std::nullopt, target_lang);
  store::Segment& segment = record.segment;
  // With an unknown source language the comparison is false and the text is taken; if the language
  // later turns out to be the target, update_source_text() clears it again.
  if (segment.source_lang == segment.target_lang) return std::nullopt;
  segment.target_text.assign(text);
  apply_speaker_hint(segment, speaker_hint);
  return emit_throttled(record);
}

// Skips the rate limit, so the final text is returned even right after an update. An item not seen
// before gets a record here and closes as an empty line.
store::Segment LiveSegments::close_segment(StreamSide side, std::string_view item_key, Language target_lang) {
  const std::uint64_t end_ms = elapsed_ms();
  Record& entry = record_for_item(side, item_key, std::nullopt, target_lang);
  store::Segment& segment = entry.segment;
  segment.stability = Stability::final;
  segment.end_ms = end_ms;
  // Hits are computed from the final translation with the terms set at this moment.
  segment.glossary_hits = glossary_hits(segment.target_text, terms_);
  // Counts the close as an emission, so an update that follows closely is held back.
  entry.last_emission = clock_->now();
  // A second close replaces the segment's one closed entry in place, so the
  // stop counts its glossary hits once and later edits reach one copy.
  const auto number = segment_number(segment.id).value_or(0);
  if (const auto at = closed_at_.find(number); at != closed_at_.end()) {
    closed_[at->second] = segment;
  } else {
    // The index is taken before the append: with two closed lines the new one gets index 2, its
    // place after push_back().
    closed_at_.emplace(number, closed_.size());
    closed_.push_back(segment);
  }
  record(segment);
  return segment;
}

// Without a key the newest line of the side in the recent ring is meant: with them-4, me-5 and
// me-6 in it, the side "them" gives them-4. A line already marked gives none, so the change is
// reported once.
std::optional<store::Segment> LiveSegments::mark_spoken(StreamSide side, const std::optional<std::string>& item_key) {
  Record* record = nullptr;
  if (item_key) {
    record = find_record(side, *item_key);
  } else {
    for (auto number = recent_.rbegin(); number != recent_.rend() && !record; ++number) {
      const auto found = records_.find(*number);
      if (found != records_.end() && found->second.segment.stream == side) record = &found->second;
    }
  }
  if (!record || record->segment.spoken) return std::nullopt;
  record->segment.spoken = true;
  // The closed list holds a separate copy, which needs the mark too.
  if (store::Segment* closed = find_closed(record->segment.id)) closed->spoken = true;
  return record->segment;
}

// Refuses audio only once the line is known to be spoken in the target language. No key, an
// unknown item or an undetected language all count as wanted.
bool LiveSegments::audio_wanted(StreamSide side, const std::optional<std::string>& item_key) const {
  if (!item_key) return true;
  const Record* record = find_record(side, *item_key);
  return !(record && record->segment.source_lang && *record->segment.source_lang == record->segment.target_lang);
}

// Oldest first. A record that came back after its eviction is not in the ring and is left out.
std::vector<store::Segment> LiveSegments::recent_segments() const {
  std::vector<store::Segment> segments;
  segments.reserve(recent_.size());
  for (const Number number : recent_) {
    if (const auto record = records_.find(number); record != records_.end()) segments.push_back(record->second.segment);
  }
  return segments;
}

store::Segment* LiveSegments::find_segment(std::string_view segment_id) {
  const auto number = segment_number(segment_id);
  if (!number) return nullptr;
  const auto record = records_.find(*number);
  // Both sides share the numbers, so "me-12" must not find the record of "them-12"; comparing the
  // whole id tells them apart.
  if (record == records_.end() || record->second.segment.id != segment_id) return nullptr;
  return &record->second.segment;
}

// Needs no record, so it still answers for a line that has been evicted.
std::optional<std::string> LiveSegments::segment_id_for_item(StreamSide side, std::string_view item_key) const {
  const auto& items = items_[side_index(side)];
  const auto item = items.find(item_key);
  if (item == items.end()) return std::nullopt;
  return engine::segment_id(side, item->second);
}

// The counterpart of find_segment() for the closed list, with the same check of the whole id.
// Closing the segment again overwrites the entry the pointer refers to.
store::Segment* LiveSegments::find_closed(std::string_view segment_id) {
  const auto number = segment_number(segment_id);
  if (!number) return nullptr;
  const auto at = closed_at_.find(*number);
  if (at == closed_at_.end() || closed_[at->second].id != segment_id) return nullptr;
  return &closed_[at->second];
}


// Runs on every close, including a repeated one, so the recorder can get the same id more than
// once. Without a recorder nothing is sent.
void LiveSegments::record(const store::Segment& segment) {
  // A recorder that has ended loses the copy; the stop writes the closed list.
  if (recorder_) (void)recorder_->try_send(segment);
}

// Lines already closed keep the hits they have; the new terms count from the next close on.
void LiveSegments::set_terms(std::vector<store::GlossaryTerm> terms) { terms_ = std::move(terms); }

void LiveSegments::set_recorder(runtime::Sender<store::Segment> recorder) { recorder_ = std::move(recorder); }

// Has to come before the item's record is created, since only insert_record() picks the speaker
// up. A second call for the same item replaces the first.
void LiveSegments::set_pending_speaker(StreamSide side, std::string_view item_key, std::string speaker_id) {
  auto& pending = pending_speakers_[side_index(side)];
  if (const auto found = pending.find(item_key); found != pending.end()) {
    found->second = std::move(speaker_id);
  } else {
    pending.emplace(std::string(item_key), std::move(speaker_id));
  }
}

std::size_t LiveSegments::pending_speaker_count() const {
  return pending_speakers_[0].size() + pending_speakers_[1].size();
}

// Drops speakers whose item never got a record; those already applied stay in their segments.
void LiveSegments::clear_pending_speakers() {
  for (auto& pending : pending_speakers_) pending.clear();
}

}  // namespace velm::engine
