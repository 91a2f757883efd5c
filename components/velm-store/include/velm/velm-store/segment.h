#pragma once
// One subtitle line of one side, as the engine records it and the store
// keeps it (JSON in segments.data).

#include <velm/shared-types/language.h>
#include <velm/shared-types/session_view.h>
#include <velm/shared-types/stream_side.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::store {

struct Speaker {
  std::string id;                    // the speaker's key within the meeting
  std::optional<std::string> label;  // display label, when known
  bool operator==(const Speaker&) const = default;
};

struct Segment {
  std::string id;  // unique within its meeting; the key of the upsert
  StreamSide stream = StreamSide::them;
  std::optional<Speaker> speaker;
  std::optional<Language> source_lang;
  Language target_lang = Language::zh;
  std::string source_text;
  std::string target_text;
  std::optional<std::string> polished_target;
  Stability stability = Stability::partial;
  std::uint64_t start_ms = 0;  // ms from the start of the session
  std::optional<std::uint64_t> end_ms;
  std::vector<GlossaryHit> glossary_hits;
  bool spoken = false;
  bool operator==(const Segment&) const = default;
};

// Appends the compact JSON form: 13 keys in field order, absent optionals as null.
void write_segment(std::string& out, const Segment& segment);
// Strict reading (repeated keys refused, trailing characters refused);
// the error is the JSON reader's message.
std::expected<Segment, std::string> parse_segment(std::string_view text);
// A stored glossaryHits list on its own, by the same rules.
std::expected<std::vector<GlossaryHit>, std::string> parse_glossary_hits(std::string_view text);

}  // namespace velm::store
