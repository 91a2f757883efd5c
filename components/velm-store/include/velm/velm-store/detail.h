#pragma once
// Everything the meeting page and the export show about one meeting apart
// from its transcript lines.

#include <velm/velm-store/meetings.h>
#include <velm/velm-store/recap.h>
#include <velm/velm-store/speakers.h>
#include <velm/velm-store/summary.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::store {

class Store;

struct GlossaryHitCount {
  std::string term_id;
  std::string source;
  std::string target;  // the source when the term has no target
  std::uint32_t count = 0;
  bool operator==(const GlossaryHitCount&) const = default;
};

struct MeetingDetail {
  MeetingSummary summary;
  std::optional<MeetingRecap> recap;
  std::vector<GlossaryHitCount> glossary_hits;
  std::vector<MeetingSpeaker> speakers;  // in order of first appearance
  std::uint32_t segment_count = 0;       // final lines that read, as the transcript counts them
  std::optional<AiSummary> ai_summary;
  SummarySyncStatus summary_status;      // filled by the caller (summary_sync_status)
};

// Live meetings have a detail too. An unreadable text of the meeting's row
// fails it whole, but for the recap, which is left out as an unreadable line
// is; both are logged once.
std::expected<MeetingDetail, StoreError> meeting_detail(Store& store, std::string_view meeting_id);
// The part of the detail that the meeting's row holds: the summary and the
// recap. The figures that read every line (line count, speakers, glossary
// hits, AI summary) stay empty; the export needs none of them.
std::expected<MeetingDetail, StoreError> meeting_header(Store& store, std::string_view meeting_id);

// Hits per glossary term over all the meeting's lines (partial ones too),
// most hits first; hits of deleted terms are dropped.
std::expected<std::vector<GlossaryHitCount>, StoreError> glossary_hit_counts(Store& store,
                                                                             std::string_view meeting_id);

}  // namespace velm::store
