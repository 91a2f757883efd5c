// The session's table of subtitle lines while they still change: one
// segment per provider item, shared by both sides' pumps, the speaker-label
// thread, the polish task, the session view, the glossary reload and the
// stop. Every operation runs with the table's mutex held by the caller (see
// `Guarded`); those returning a segment return a copy to emit after the
// mutex is released.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velm/shared-types/language.h"
#include "velm/shared-types/stream_side.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/clock.h"
#include "velm/velm-store/glossary.h"
#include "velm/velm-store/segment.h"

namespace velm::engine {

class LiveSegments {
 public:
  static constexpr std::size_t kRecentLimit = 100;       // records kept for updates
  static constexpr auto kEmitInterval = std::chrono::milliseconds(50);  // per-segment throttle

  // The session's time origin is the clock's reading now; all startMs and
  // endMs count whole milliseconds from it.
  LiveSegments(std::shared_ptr<runtime::Clock> clock, std::vector<store::GlossaryTerm> terms);

  // The record of the item, created when first seen.
  store::Segment& segment_for_item(StreamSide side, std::string_view item_key,
                                   std::optional<Language> source_lang, Language target_lang);

  std::optional<store::Segment> update_source_text(StreamSide side, std::string_view item_key, std::string_view text,
                                                   const std::optional<std::string>& speaker_hint,
                                                   std::optional<Language> detected, Language target_lang);
  std::optional<store::Segment> update_target_text(StreamSide side, std::string_view item_key, std::string_view text,
                                                   const std::optional<std::string>& speaker_hint,
                                                   Language target_lang);
  // Final, with its end time and glossary hits; kept in the closed list and
  // sent to the recorder.
  store::Segment close_segment(StreamSide side, std::string_view item_key, Language target_lang);
  std::optional<store::Segment> mark_spoken(StreamSide side, const std::optional<std::string>& item_key);
  bool audio_wanted(StreamSide side, const std::optional<std::string>& item_key) const;
  // The records of the recent ring, oldest first.
  std::vector<store::Segment> recent_segments() const;

  // For the speaker-label thread, the polish task, the reload and the stop.

  // The current record with this id, if the table holds one (the recent
  // ring's, or one brought back by a late update of an evicted item).
  store::Segment* find_segment(std::string_view segment_id);
  // The segment id of a provider item, if the item has been seen.
  std::optional<std::string> segment_id_for_item(StreamSide side, std::string_view item_key) const;
  // The closed-list entry of a segment id (there is one per closed segment).
  store::Segment* find_closed(std::string_view segment_id);
  // The closed segments, in closing order.
  const std::vector<store::Segment>& closed() const { return closed_; }
  // Sends a copy of `segment` to the recorder, if there is one.
  void record(const store::Segment& segment);
  void set_terms(std::vector<store::GlossaryTerm> terms);
  const std::vector<store::GlossaryTerm>& terms() const { return terms_; }
  void set_recorder(runtime::Sender<store::Segment> recorder);
  // Speakers the label thread decided for items that have no record yet.
  void set_pending_speaker(StreamSide side, std::string_view item_key, std::string speaker_id);
  std::size_t pending_speaker_count() const;
  void clear_pending_speakers();

 private:
  // A segment with the instant of its last emission to the UI.
  struct Record {
    store::Segment segment;
    std::optional<runtime::TimePoint> last_emission;
  };
  // Hashing that lets lookups take a string_view without building a string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  // Segments are keyed by their number: the counter value in their id.
  using Number = std::uint64_t;

  Record& record_for_item(StreamSide side, std::string_view item_key, std::optional<Language> source_lang,
                          Language target_lang);
  Record* find_record(StreamSide side, std::string_view item_key);
  const Record* find_record(StreamSide side, std::string_view item_key) const;
  Record& insert_record(StreamSide side, std::string_view item_key, Number number,
                        std::optional<Language> source_lang, Language target_lang);
  std::optional<store::Segment> emit_throttled(Record& record);
  std::uint64_t elapsed_ms() const;

  std::shared_ptr<runtime::Clock> clock_;
  runtime::TimePoint origin_;
  std::vector<store::GlossaryTerm> terms_;
  Number counter_ = 0;                                // incremented before each new id, both sides
  std::array<TextMap<Number>, 2> items_;              // per side: item key -> segment number; never shrinks
  std::unordered_map<Number, Record> records_;        // the recent ring's records (and revived ones)
  std::deque<Number> recent_;                         // creation order, at most kRecentLimit
  std::vector<store::Segment> closed_;                // one entry per closed segment, in closing order
  std::unordered_map<Number, std::size_t> closed_at_;  // segment number -> index in closed_
  std::array<TextMap<std::string>, 2> pending_speakers_;  // per side: item key -> speaker id
  std::optional<runtime::Sender<store::Segment>> recorder_;
};

}  // namespace velm::engine
