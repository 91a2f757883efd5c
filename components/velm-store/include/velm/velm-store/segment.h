#pragma once
// One subtitle line of one side, as the engine records it and the store
// keeps it (JSON in segments.data).

#include <velm/shared-types/language.h>
#include <velm/shared-types/stream_side.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::store {

enum class Stability : std::uint8_t { Partial, Final };

struct Speaker {
  std::string id;                    // the speaker's key within the meeting
  std::optional<std::string> label;  // display label, when known
  bool operator==(const Speaker&) const = default;
};

struct GlossaryHit {
  std::string termId;
  std::uint32_t start = 0;  // as the engine's glossary matching sets it
  std::uint32_t end = 0;
  bool operator==(const GlossaryHit&) const = default;
};

struct Segment {
  std::string id;  // unique within its meeting; the key of the upsert
  StreamSide stream = StreamSide::them;
  std::optional<Speaker> speaker;
  std::optional<Language> sourceLang;
  Language targetLang = Language::zh;
  std::string sourceText;
  std::string targetText;
  std::optional<std::string> polishedTarget;
  Stability stability = Stability::Partial;
  std::uint64_t startMs = 0;  // ms from the start of the session
  std::optional<std::uint64_t> endMs;
  std::vector<GlossaryHit> glossaryHits;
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
