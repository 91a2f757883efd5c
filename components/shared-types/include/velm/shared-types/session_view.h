// The per-side records the front-end sees while a session runs, and the
// JSON forms of small values that several objects share (a segment's
// stability and glossary hits, an optional 32-bit count).
//
// Usage:
//   velm::write_stream_state_field(obj, "them", state);     // {"kind":..,"status":..,"provider":..,"lastError":..}
//   velm::write_stream_metrics_field(obj, "me", metrics);
//   velm::write_stability_field(obj, velm::Stability::final);
//   velm::write_glossary_hits_field(obj, hits);             // "glossaryHits":[...]
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "velm/shared-types/json_error.h"
#include "velm/shared-types/provider_kind.h"
#include "velm/shared-types/stream_side.h"

namespace velm::json {
class ObjectWriter;
}

namespace velm {

enum class StreamStatus : std::uint8_t { off, connecting, streaming, reconnecting, failed };

inline constexpr std::array<std::string_view, 5> kStreamStatusTexts = {"off", "connecting", "streaming",
                                                                       "reconnecting", "failed"};

constexpr std::string_view stream_status_text(StreamStatus status) {
  return kStreamStatusTexts[static_cast<std::size_t>(status)];
}

// A failure as the front-end sees it: a dotted or plain code and a text.
struct CodedError {
  std::string code;
  std::string message;
  friend bool operator==(const CodedError&, const CodedError&) = default;
};

struct StreamState {
  StreamSide kind = StreamSide::them;
  StreamStatus status = StreamStatus::off;
  std::optional<ProviderKind> provider;  // none before one is chosen
  std::optional<CodedError> last_error;  // none when there was no failure
  friend bool operator==(const StreamState&, const StreamState&) = default;
};

struct StreamMetrics {
  std::optional<std::uint64_t> first_text_ms;   // ms until the first text
  std::optional<std::uint64_t> first_audio_ms;  // ms until the first translated audio
  std::optional<std::uint64_t> lag_ms;          // current lag; none while unknown
  std::uint32_t reconnects = 0;
  std::uint64_t dropped_frames = 0;
  friend bool operator==(const StreamMetrics&, const StreamMetrics&) = default;
};

// Whether a subtitle line may still change.
enum class Stability : std::uint8_t { partial, final };

inline constexpr std::array<std::string_view, 2> kStabilityTexts = {"partial", "final"};

// A glossary term found in a subtitle line; what start and end count is
// the engine's glossary matching's choice.
struct GlossaryHit {
  std::string term_id;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const GlossaryHit&, const GlossaryHit&) = default;
};

void write_stream_state_field(json::ObjectWriter& object, std::string_view key, const StreamState& state);
// "lastError": null or {"code":..,"message":..}.
void write_last_error_field(json::ObjectWriter& object, const std::optional<CodedError>& error);
void write_stream_metrics_field(json::ObjectWriter& object, std::string_view key,
                                const StreamMetrics& metrics);
// "stability": "partial" or "final".
void write_stability_field(json::ObjectWriter& object, Stability stability);
// "glossaryHits": [{"termId":..,"start":..,"end":..},...]; [] when empty.
void write_glossary_hits_field(json::ObjectWriter& object, std::span<const GlossaryHit> hits);
void write_optional_u32_field(json::ObjectWriter& object, std::string_view key,
                              std::optional<std::uint32_t> value);

json::ReadResult<Stability> deserialize_stability(const boost::json::value& v);
// One hit object {"termId","start","end"}.
json::ReadResult<GlossaryHit> deserialize_glossary_hit(const boost::json::value& v);

}  // namespace velm
