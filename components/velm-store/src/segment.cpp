/*
 * Writes segments as JSON and reads them back by two routes. parse_segment first tries
 * read_written_segment and falls back to parse_segment_document, which builds a full JSON value
 * and fills the struct field by field. Error messages come from that second route alone. The key
 * names in write_segment have to agree with both readers, while stability and glossary hits go
 * through helpers used from here.
 */
#include <velm/velm-store/segment.h>

#include <velm/shared-types/json_write.h>
#include <velm/shared-types/log.h>

#include "json_util.h"
#include "line_reader.h"

namespace velm::store {
namespace {

using json::field;
using json::Presence;

// Serves the full document route. The id is required and the label may be missing; a bad speaker
// makes the whole segment fail.
json::ReadResult<Speaker> read_speaker(const boost::json::value& v) {
  Speaker speaker;
  auto ok = json::read_record(v, "Speaker",
                              {
                                  field<json::read_string>("id", speaker.id),
                                  field<json::optional_of<json::read_string>>("label", speaker.label,
                                                                                Presence::optional),
                              });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return speaker;
}

}  // namespace

// Logs the meeting, the position and the reason, but not the segment's text. The logger is created
// on the first call and reused after that. Nothing is remembered between calls, so a caller that
// meets the same bad row twice logs it twice.
void log_unreadable_segment(std::string_view meeting_id, std::int64_t seq, std::string_view error) {
  static const auto log = velm::log::logger("velm_store::segments");
  velm::log::warn(*log, "skipped an unreadable segment", velm::log::kv("meeting", meeting_id),
                  velm::log::kv("seq", seq), velm::log::kv("error", error));
}

void write_segment(std::string& out, const Segment& segment) {
  json::ObjectWriter object(out);
  object.string("id", segment.id);
  write_stream_side_field(object, "stream", segment.stream);
  // Missing speakers and source languages are written as null, so the key is there either way. The
  // inner writer appends to the same string and must close before the outer object goes on.
  if (segment.speaker) {
    json::ObjectWriter speaker = object.object("speaker");
    speaker.string("id", segment.speaker->id);
    speaker.optional_string("label", segment.speaker->label);
    speaker.close();
  } else {
    object.null("speaker");
  }
  if (segment.source_lang) {
    write_language_field(object, "sourceLang", *segment.source_lang);
  } else {
    object.null("sourceLang");
  }
  write_language_field(object, "targetLang", segment.target_lang);
  object.string("sourceText", segment.source_text);
  object.string("targetText", segment.target_text);
  object.optional_string("polishedTarget", segment.polished_target);
  write_stability_field(object, segment.stability);
  object.u64("startMs", segment.start_ms);
  object.optional_u64("endMs", segment.end_ms);
  // Written without a condition, since the document reader does not mark glossaryHits as optional.
  write_glossary_hits_field(object, segment.glossary_hits);
  object.boolean("spoken", segment.spoken);
  object.close();
}

std::expected<Segment, std::string> parse_segment(std::string_view text) {
  Segment segment;
  // A true result is returned as it is, with no second check, so both routes must give the same
  // Segment for the same text. A false result is not an error yet. The fallback fills a Segment of
  // its own, so values left over from the first try cannot mix into it.
  if (read_written_segment(text, segment)) return segment;
  return parse_segment_document(text);
}

// Can also be called directly, which skips the quick attempt and gives the reason when a text is
// refused.
std::expected<Segment, std::string> parse_segment_document(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  Segment s;
  // The readers store straight into s, and s is returned only if the whole record was read.
  // Speaker, sourceLang, polishedTarget and endMs may be missing. Any other key added here without
  // the optional mark would make older stored texts that lack it unreadable.
  auto ok = json::read_record(
      *value, "Segment",
      {
          field<json::read_string>("id", s.id),
          field<deserialize_stream_side>("stream", s.stream),
          field<json::optional_of<read_speaker>>("speaker", s.speaker, Presence::optional),
          field<json::optional_of<deserialize_language>>("sourceLang", s.source_lang, Presence::optional),
          field<deserialize_language>("targetLang", s.target_lang),
          field<json::read_string>("sourceText", s.source_text),
          field<json::read_string>("targetText", s.target_text),
          field<json::optional_of<json::read_string>>("polishedTarget", s.polished_target, Presence::optional),
          field<deserialize_stability>("stability", s.stability),
          field<json::read_u64>("startMs", s.start_ms),
          field<json::optional_of<json::read_u64>>("endMs", s.end_ms, Presence::optional),
          field<read_array<deserialize_glossary_hit>>("glossaryHits", s.glossary_hits),
          field<json::read_bool>("spoken", s.spoken),
      });
  if (!ok) return std::unexpected(std::move(ok.error().message));
  return s;
}

// Expects the array by itself, as opposed to the glossaryHits member of a segment, but uses the
// same reader for each hit.
std::expected<std::vector<GlossaryHit>, std::string> parse_glossary_hits(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  auto hits = read_array<deserialize_glossary_hit>(*value);
  if (!hits) return std::unexpected(std::move(hits.error().message));
  // Moves the list into a result with a different error type; without the move it would be copied.
  return std::move(*hits);
}

}  // namespace velm::store
