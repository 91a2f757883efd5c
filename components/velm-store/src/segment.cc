/*
 * Turns a Segment into its JSON text and back, and reads a list of glossary hits on its own.
 * write_segment and parse_segment share the key names and the stability names, so both have to
 * change together. Parsing goes from text to a JSON value and from there into the struct, with
 * small readers for the nested speaker, hit and stability values. Failures come back as a message
 * and no partly filled result leaves these functions.
 */
#include <velm/velm-store/segment.h>

#include <velm/shared-types/json_write.h>

#include "json_util.h"

namespace velm::store {
namespace {

using json::field;
using json::Presence;

// The position is the number of the Stability value: 0 is written as partial and 1 as final.
// Reading uses the same array, so a change in order would alter the meaning of texts already
// stored.
constexpr std::array<std::string_view, 2> kStabilityNames = {"partial", "final"};

// The id is required while the label may be absent. On failure the error is passed on whole, and
// parse_segment later reduces it to its message.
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

// Also used by parse_glossary_hits, so a hit has the same shape inside a segment and in a list of
// its own.
json::ReadResult<GlossaryHit> read_glossary_hit(const boost::json::value& v) {
  GlossaryHit hit;
  auto ok = json::read_record(v, "GlossaryHit",
                              {
                                  field<json::read_string>("termId", hit.termId),
                                  field<json::read_u32>("start", hit.start),
                                  field<json::read_u32>("end", hit.end),
                              });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return hit;
}

// Ties the name table to read_enum, which gives a reader with the single argument that the field
// list needs.
json::ReadResult<Stability> read_stability(const boost::json::value& v) {
  return json::read_enum<Stability>(v, kStabilityNames);
}

}  // namespace

void write_segment(std::string& out, const Segment& segment) {
  json::ObjectWriter object(out);
  object.string("id", segment.id);
  write_stream_side_field(object, "stream", segment.stream);
  // An absent speaker is written as null, not left out, and the same goes for the source language
  // below. The nested writer shares the output string, so it must close before the next key of the
  // segment.
  if (segment.speaker) {
    json::ObjectWriter speaker = object.object("speaker");
    speaker.string("id", segment.speaker->id);
    speaker.optional_string("label", segment.speaker->label);
    speaker.close();
  } else {
    object.null("speaker");
  }
  if (segment.sourceLang) {
    write_language_field(object, "sourceLang", *segment.sourceLang);
  } else {
    object.null("sourceLang");
  }
  write_language_field(object, "targetLang", segment.targetLang);
  object.string("sourceText", segment.sourceText);
  object.string("targetText", segment.targetText);
  object.optional_string("polishedTarget", segment.polishedTarget);
  // The value is used as an index without a check, so a new Stability value needs its name in the
  // array first.
  object.string("stability", kStabilityNames[static_cast<std::size_t>(segment.stability)]);
  object.u64("startMs", segment.startMs);
  object.optional_u64("endMs", segment.endMs);
  // The array is written even when there are no hits, because parse_segment does not mark
  // glossaryHits as optional. It has to be closed before spoken is added.
  json::ArrayWriter hits(object.key("glossaryHits"));
  for (const auto& hit : segment.glossaryHits) {
    json::ObjectWriter entry = hits.object();
    entry.string("termId", hit.termId);
    entry.u64("start", hit.start);
    entry.u64("end", hit.end);
    entry.close();
  }
  hits.close();
  object.boolean("spoken", segment.spoken);
  object.close();
}

// Takes one complete segment object; text that is not strict JSON fails before any field is read.
std::expected<Segment, std::string> parse_segment(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  Segment s;
  // Each entry pairs a key with the member it fills. The four entries marked optional, speaker,
  // sourceLang, polishedTarget and endMs, are also the ones held as optional values in the struct.
  // A new member needs an entry here and a line in write_segment, and it should be optional if
  // stored texts may lack it.
  auto ok = json::read_record(
      *value, "Segment",
      {
          field<json::read_string>("id", s.id),
          field<deserialize_stream_side>("stream", s.stream),
          field<json::optional_of<read_speaker>>("speaker", s.speaker, Presence::optional),
          field<json::optional_of<deserialize_language>>("sourceLang", s.sourceLang, Presence::optional),
          field<deserialize_language>("targetLang", s.targetLang),
          field<json::read_string>("sourceText", s.sourceText),
          field<json::read_string>("targetText", s.targetText),
          field<json::optional_of<json::read_string>>("polishedTarget", s.polishedTarget, Presence::optional),
          field<read_stability>("stability", s.stability),
          field<json::read_u64>("startMs", s.startMs),
          field<json::optional_of<json::read_u64>>("endMs", s.endMs, Presence::optional),
          field<read_array<read_glossary_hit>>("glossaryHits", s.glossaryHits),
          field<json::read_bool>("spoken", s.spoken),
      });
  if (!ok) return std::unexpected(std::move(ok.error().message));
  return s;
}

// The text is the bare array, not a segment around it, so the array reader is applied to the root
// value.
std::expected<std::vector<GlossaryHit>, std::string> parse_glossary_hits(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  auto hits = read_array<read_glossary_hit>(*value);
  if (!hits) return std::unexpected(std::move(hits.error().message));
  // The list is moved because the result has another error type, and a plain return would not move
  // it out of hits.
  return std::move(*hits);
}

}  // namespace velm::store
