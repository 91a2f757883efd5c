#pragma once
// The AI summary of a meeting: its state, the stored document, the view the
// meeting page shows, the recap derived from it, and the summary state as
// the summary commands report it.
//
// Includes Boost.JSON's value: include it only where summaries are handled.

#include <velm/velm-store/error.h>
#include <velm/velm-store/recap.h>
#include <velm/velm-store/speakers.h>
#include <velm/velm-store/summary_state.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velm::store {

class Store;

struct SummaryLineRef {
  std::uint32_t seq = 0;       // the segment's seq
  std::int64_t start_ms = 0;  // its start_ms, at least 0
  bool operator==(const SummaryLineRef&) const = default;
};

struct SummaryPerson {
  std::string key;                  // the reference as the document gives it, trimmed
  bool me = false;                  // the user
  std::optional<std::string> name;  // the name to show
  bool operator==(const SummaryPerson&) const = default;
};

enum class DecisionStatus : std::uint8_t { agreed, open, disagreed };
std::string_view decision_status_name(DecisionStatus status);

struct AiSummaryDecision {
  std::string text;
  DecisionStatus status = DecisionStatus::agreed;
  std::optional<SummaryLineRef> line;
};

struct AiSummaryActionItem {
  std::string task;
  std::optional<SummaryPerson> owner;
  std::optional<std::string> due;
  std::optional<SummaryLineRef> line;
  std::optional<std::uint32_t> recap_index;  // position in the stored recap when the texts agree
  bool done = false;
};

struct AiSummaryQuestion {
  std::string text;
  std::optional<SummaryPerson> asked_by;
  std::optional<SummaryLineRef> line;
};

struct AiSummaryChapter {
  std::string title;
  std::optional<SummaryLineRef> line;
  std::vector<std::string> points;
};

struct AiSummary {
  std::optional<std::string> title;
  std::vector<std::string> overview;
  std::vector<AiSummaryDecision> decisions;
  std::vector<AiSummaryActionItem> action_items;
  std::vector<AiSummaryQuestion> questions;
  std::vector<AiSummaryChapter> chapters;
};

struct SummarySyncStatus {
  SummaryState state = SummaryState::none;
  std::optional<std::string> error;
  bool synced = false;         // the meeting belongs to an account
  bool offline = false;        // left false here; the summary commands decide
  bool other_account = false;  // it belongs to another account than the signed-in one
  bool uploading = false;      // of the signed-in account, with changes still to upload
};

// What the store uses of the backend's summary reply.
struct SummaryUpdate {
  std::string state;                           // "none" .. "skipped"; others are ignored
  std::optional<std::string> error;            // kept only with "failed"
  std::optional<boost::json::value> summary;   // the document, stored only with "ready"
};

// "L12" or "L+12" -> 12; anything else is no reference.
std::optional<std::uint32_t> parse_line_ref(std::string_view text);
// Every line number the document points to, ascending, once each.
std::set<std::uint32_t> collect_summary_lines(const boost::json::value& document);
SummaryPerson resolve_summary_person(std::string_view text, const SpeakerNames& names);
AiSummary build_ai_summary(const boost::json::value& document, const SpeakerNames& names,
                           const std::map<std::uint32_t, std::uint64_t>& start_times,
                           const MeetingRecap* stored_recap);
MeetingRecap build_recap(const boost::json::value& document, std::string_view me_label, const SpeakerNames& names,
                         const MeetingRecap* previous);
// Compact, object members in ascending byte order of their keys.
std::string write_summary_document(const boost::json::value& document);

// Stores a reply's state, error and (when ready) document with its recap;
// true when the row changed. Guarded by the state read first, so a state
// that changed meanwhile makes it change nothing.
std::expected<bool, StoreError> apply_summary_update(Store& store, std::string_view meeting_id,
                                                     const SummaryUpdate& update, bool keep_requested);
std::expected<bool, StoreError> set_summary_state(Store& store, std::string_view meeting_id, std::string_view state);
std::expected<bool, StoreError> set_summary_state_unless_requested(Store& store, std::string_view meeting_id,
                                                                   std::string_view state);
std::expected<bool, StoreError> summary_is_requested(Store& store, std::string_view meeting_id);
std::expected<SummarySyncStatus, StoreError> summary_sync_status(Store& store, std::string_view meeting_id,
                                                                 const std::optional<std::string>& account_id);

}  // namespace velm::store
