#pragma once
// Meeting rows and their transcript lines: the live row of a session, the
// per-line upsert, the end, the deletion, reading the lines back, the
// recovery of meetings a crash left live, and the meeting list.

#include <velm/shared-types/language_pair.h>
#include <velm/velm-store/error.h>
#include <velm/velm-store/segment.h>
#include <velm/velm-store/recap.h>
#include <velm/velm-store/summary_state.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::store {

class Store;

// The row a session inserts when it saves its transcript.
struct LiveMeeting {
  std::string id;                         // version-7 UUID text
  std::string title;                      // see meeting_title
  std::string app_name;                   // as detected, untrimmed
  std::int64_t started_at = 0;            // Unix ms
  LanguagePair languages;
  std::optional<std::string> account_id;  // the signed-in account, if any
};

// Title rule: the trimmed app name; a browser gets " 网页会议"; a name that
// already ends in "会议" or (any case) "meeting" stays; else " 会议" is added.
std::string meeting_title(std::string_view app_name, bool is_browser);

// Inserts the "live" row; updated_at is read from the clock under the lock.
std::expected<void, StoreError> insert_live_meeting(Store& store, const LiveMeeting& meeting);

// Writes a new or changed line. ver and the meeting's updated_at move only
// when the content changed (not for stability, spoken or glossary hits).
std::expected<void, StoreError> upsert_segment(Store& store, std::string_view meeting_id, const Segment& segment);

std::expected<void, StoreError> end_meeting(Store& store, std::string_view meeting_id, std::uint64_t duration_ms,
                                            std::uint32_t speaker_count, std::int64_t ended_at);
std::expected<void, StoreError> delete_meeting(Store& store, std::string_view meeting_id);
// Every readable line of the meeting in seq order; a line whose stored text
// no longer reads is logged ("skipped an unreadable segment") and left out.
std::expected<std::vector<Segment>, StoreError> load_segments(Store& store, std::string_view meeting_id);
// Distinct speakers: one "me" for the user's lines plus one per speaker id.
std::uint32_t count_speakers(const std::vector<Segment>& segments);

// (id, started_at) of the meetings left live whose last change is not later than now.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, StoreError> live_meetings(Store& store,
                                                                                           std::int64_t now);

struct RecoveryReport {
  // A meeting that could not be closed, and why; it stays live.
  struct Failure {
    std::string meeting_id;
    StoreError error;
  };
  std::uint32_t ended = 0;   // meetings closed
  std::uint32_t failed = 0;  // meetings that could not be closed
  std::vector<Failure> failures;          // one per failed meeting
  std::optional<StoreError> list_error;   // the live meetings could not be listed: none was ended
};
// Ends the meetings an earlier run left live, except those in `held` (their
// lines wait elsewhere for the store). A meeting that cannot be read or
// closed is skipped; the others are still ended. The caller logs the report.
RecoveryReport recover_interrupted_meetings(Store& store, std::int64_t now, const std::vector<std::string>& held = {});

// Sign-out wipe: all rows of segments, meetings and glossary in one transaction.
std::expected<void, StoreError> delete_local_data(Store& store);

std::string write_language_pair(LanguagePair pair);
std::expected<LanguagePair, StoreError> parse_language_pair(std::string_view text);

// "%" + the trimmed text with %, _ and \ escaped by \ + "%"; none for no
// text or only white space. Used with ESCAPE '\'.
std::optional<std::string> like_pattern(std::optional<std::string_view> search);

struct MeetingListQuery {
  std::uint32_t limit = 0;   // 0 gives one row; capped at 200
  std::uint32_t offset = 0;
  std::optional<std::string> search;
  // Meetings still live whose lines wait for the store to take them: listed
  // with the ended ones, marked not saved.
  std::vector<std::string> held{};
};

struct MeetingSummary {
  std::string id;
  std::string title;  // display title
  std::string app_name;
  std::uint64_t started_at_unix_ms = 0;
  std::uint64_t duration_ms = 0;
  LanguagePair languages;
  std::uint32_t speaker_count = 0;
  std::optional<std::string> headline;  // first recap bullet, trimmed
  SummaryState summary_state = SummaryState::none;
  bool saved = true;  // false while the meeting's lines wait for the store
};

template <typename T>
struct ItemPage {
  std::vector<T> items;
  std::uint32_t total = 0;  // all matches, regardless of limit and offset
};

// Ended meetings and the held ones, newest first, optionally matched on the display title, the
// app name and the first recap bullet. A meeting whose language pair does
// not read is logged ("skipped an unreadable meeting") and left out of the
// page and the total; one whose recap does not read is logged ("skipped an
// unreadable recap") and listed without a headline.
std::expected<ItemPage<MeetingSummary>, StoreError> list_meetings(Store& store, const MeetingListQuery& query);

struct SegmentQuery {
  std::string meeting_id;
  std::uint32_t limit = 0;  // 0 gives one line; capped at 200
  std::uint32_t offset = 0;
  std::optional<std::string> search;   // matched on the source text and the (polished) translation
  std::optional<std::string> speaker;  // a speaker key: "me", a speaker id or "unknown"
};

// One page of a meeting's final lines in time order, with the number of all
// matching lines. A line that does not read is in neither: one that is JSON
// is logged when the meeting's lines are first counted.
std::expected<ItemPage<Segment>, StoreError> list_meeting_segments(Store& store, const SegmentQuery& query);

// The first recap bullet trimmed of Unicode white space; none when empty.
std::optional<std::string> recap_headline(const MeetingRecap& recap);

}  // namespace velm::store
