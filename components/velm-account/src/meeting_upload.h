// The meeting upload: what travels to the backend for one meeting (its
// header, its segment batches, its summary) and the step that carries one
// meeting's local changes there within a pass of the sync loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velm/shared-types/json_error.h"
#include "velm/shared-types/language_pair.h"
#include "velm/velm-account/summaries.h"
#include "velm/velm-store/sync.h"

namespace velm::account {

// One meeting of the sync queue with its languages read.
struct SyncQueueItem {
  store::PendingMeeting meeting;
  LanguagePair languages;
};

// Why one meeting's step stopped early.
struct SyncOutcome {
  enum class Kind : std::uint8_t {
    retry,       // end the pass; try later, not before `wait`
    signed_out,  // the backend no longer accepts the token
    deleted,     // the backend reports the meeting as gone
  };
  Kind kind = Kind::retry;
  std::optional<std::chrono::seconds> wait;  // retry: the backend's Retry-After

  // "Retry(Some(120s))", "Retry(None)", "SignedOut" or "Deleted".
  std::string debug() const;
};

// The outcome a failed request stands for; logs the retries.
SyncOutcome sync_outcome_for(const BackendError& error);

// What the steps of one pass share: the loop's flags and the batch budget.
struct SyncPass {
  bool poll_summaries = false;  // older pending summaries are due for a poll
  bool polled = false;          // such a poll was sent
  int budget = 30;              // segment batches left in this pass
};

// What outlives a pass: the store, the account, and the meetings whose lost
// upload a summary request has already started again.
struct SyncContext {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Account> account;
  std::mutex reuploaded_mutex;  // guards reuploaded
  std::set<std::string> reuploaded;
  std::set<std::string> unreadable_logged;  // meetings whose languages did not read; loop only
};

// Carries one meeting's changes to the backend; none when the step went as
// far as it could in this pass.
runtime::Async<std::optional<SyncOutcome>> sync_meeting(SyncContext& context, const SyncQueueItem& item,
                                                        SyncPass& pass);

// "me", "them", or the speaker id (at most 16 characters), in the order the
// meeting's segments introduce them, each with the first segment's label.
void write_header_speakers(std::string& out, const std::vector<store::Segment>& segments);
// The body of PUT on the meeting path; members in byte order of their names.
std::string meeting_header_json(const SyncQueueItem& item, const std::vector<store::Segment>& segments, bool final,
                                const std::optional<std::string>& time_zone);
// {"segments":[...]} of the rows, in their order.
std::string segments_batch_json(std::span<const store::PendingSegment> rows);
// Lower-cased, ASCII letters and digits only, at most 32.
std::string meeting_app_key(std::string_view name);
// "2024-01-02T03:04:05.5Z"; empty from the year 10000 on.
std::string format_utc_timestamp(std::uint64_t unix_ms);
// The IANA zone name the link points into ("Europe/Berlin"), if any.
std::optional<std::string> local_time_zone_name(const std::filesystem::path& link = "/etc/localtime");

// {"state","error"?,"summary"?}; other members skipped, repeated ones refused.
json::ReadResult<SummaryReply> read_summary_reply(std::string_view body);
// {"summary"?: SummaryReply or null}: the summary's state, if any.
json::ReadResult<std::optional<std::string>> read_header_reply(std::string_view body);
// Any one JSON value (the segments upload's reply is not looked at).
json::ReadResult<bool> read_any_json(std::string_view body);

}  // namespace velm::account
