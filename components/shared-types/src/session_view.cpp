/*
 * Writes parts of a session's state as members of a JSON object that the caller has open, and
 * reads stability and glossary hits back. Functions that open a nested object or array close it
 * before they return, so the caller can go straight on with the next member.
 */
#include "velm/shared-types/session_view.h"

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

namespace velm {

// A missing error is written as an explicit null, so the key is there in both cases.
void write_last_error_field(json::ObjectWriter& object, const std::optional<CodedError>& error) {
  if (!error) {
    object.null("lastError");
    return;
  }
  json::ObjectWriter inner = object.object("lastError");
  inner.string("code", error->code);
  inner.string("message", error->message);
  inner.close();
}

// The object has the same four keys for every state: provider and lastError become null when they
// are unset.
void write_stream_state_field(json::ObjectWriter& object, std::string_view key, const StreamState& state) {
  json::ObjectWriter inner = object.object(key);
  write_stream_side_field(inner, "kind", state.kind);
  inner.string("status", stream_status_text(state.status));
  write_optional_provider_kind_field(inner, "provider", state.provider);
  write_last_error_field(inner, state.last_error);
  inner.close();
}

void write_stream_metrics_field(json::ObjectWriter& object, std::string_view key,
                                const StreamMetrics& metrics) {
  json::ObjectWriter inner = object.object(key);
  inner.optional_u64("firstTextMs", metrics.first_text_ms);
  inner.optional_u64("firstAudioMs", metrics.first_audio_ms);
  inner.optional_u64("lagMs", metrics.lag_ms);
  inner.u64("reconnects", metrics.reconnects);
  inner.u64("droppedFrames", metrics.dropped_frames);
  inner.close();
}

void write_stability_field(json::ObjectWriter& object, Stability stability) {
  // The enum value is the index into the table, so both must keep the same order.
  // deserialize_stability reads with the same table.
  object.string("stability", kStabilityTexts[static_cast<std::size_t>(stability)]);
}

// No hits give an empty array under the key; the key is not left out.
void write_glossary_hits_field(json::ObjectWriter& object, std::span<const GlossaryHit> hits) {
  json::ArrayWriter array(object.key("glossaryHits"));
  for (const auto& hit : hits) {
    json::ObjectWriter item = array.object();
    item.string("termId", hit.term_id);
    item.u64("start", hit.start);
    item.u64("end", hit.end);
    item.close();
  }
  array.close();
}

// The value widens to 64 bits unchanged, and an empty optional stays empty.
void write_optional_u32_field(json::ObjectWriter& object, std::string_view key,
                              std::optional<std::uint32_t> value) {
  object.optional_u64(key, value);
}

json::ReadResult<Stability> deserialize_stability(const boost::json::value& v) {
  return json::read_enum<Stability>(v, kStabilityTexts);
}

json::ReadResult<GlossaryHit> deserialize_glossary_hit(const boost::json::value& v) {
  using json::field;
  // Filled field by field and returned only when the status is good, so a partly read hit never
  // reaches the caller.
  GlossaryHit hit;
  auto status = json::read_record(v, "GlossaryHit",
                                  {
                                      field<json::read_string>("termId", hit.term_id),
                                      field<json::read_u32>("start", hit.start),
                                      field<json::read_u32>("end", hit.end),
                                  });
  if (!status) return std::unexpected(std::move(status.error()));
  return hit;
}

}  // namespace velm
