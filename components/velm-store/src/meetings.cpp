/*
 * Stores meetings and their transcript lines in SQLite, from the live row through added lines to
 * the ended state, and reads them back whole or in searched pages. Functions that take a Store
 * lock it themselves, while those that take a Connection or Statement work under their caller's
 * lock. A line is kept as JSON beside a version number that rises when its content changes, and
 * ending a meeting raises its header version in the same way. Rows that fail to parse are
 * remembered in the UnreadableRows reached through the lock, and the paged queries exclude them so
 * that totals and pages agree.
 */
#include <velm/velm-store/meetings.h>
#include <velm/velm-store/store.h>

#include <velm/shared-types/json_read.h>
#include <velm/shared-types/log.h>
#include <velm/shared-types/text.h>

#include <algorithm>
#include <limits>
#include <set>

#include "json_util.h"
#include "languages.h"
#include "sql.h"
#include "unreadable.h"

namespace velm::store {
namespace {

// Kept unsigned so that std::min in to_i64 compares two values of one type, and the cast then
// cannot overflow.
constexpr std::uint64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Saturates at the largest signed value, which the columns hold.
std::int64_t to_i64(std::uint64_t value) { return static_cast<std::int64_t>(std::min(value, kMaxI64)); }

// Compares bytes, so a UTF-8 suffix matches as it stands.
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a shorter text the subtraction would wrap round, and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether two versions of a line differ in what the backend must see again.
bool content_changed(const Segment& old_segment, const Segment& segment) {
  // Stability, glossary hits and the spoken flag are not compared, so a line that differs in these
  // alone counts as unchanged.
  return old_segment.stream != segment.stream || old_segment.speaker != segment.speaker ||
         old_segment.source_lang != segment.source_lang || old_segment.target_lang != segment.target_lang ||
         old_segment.source_text != segment.source_text || old_segment.target_text != segment.target_text ||
         old_segment.polished_target != segment.polished_target || old_segment.start_ms != segment.start_ms ||
         old_segment.end_ms != segment.end_ms;
}

// Binds the arguments to ?1, ?2 and so on in the order given. The result is the count of changed
// rows, which end_meeting uses to tell that a meeting does not exist.
std::expected<int, StoreError> run(Connection& connection, std::string_view sql, const auto&... args) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(args...);
  return statement->run();
}

// The line's rows under the lock, inside the caller's transaction.
std::expected<void, StoreError> write_line(Connection& connection, std::string_view meeting_id,
                                           const Segment& segment, const std::string& data) {
  // Holds copies of the seq and the old text, so they outlast the lookup statement, which ends
  // with the inner block before the row is updated.
  std::optional<std::pair<std::int64_t, std::string>> found;
  {
    auto lookup = connection.prepare("SELECT seq, data FROM segments WHERE meeting_id = ?1 AND segment_id = ?2");
    if (!lookup) return std::unexpected(lookup.error());
    lookup->bind_all(meeting_id, segment.id);
    auto row = lookup->next();
    if (!row) return std::unexpected(row.error());
    if (*row) found.emplace(lookup->int64(0), lookup->text(1));
    if (lookup->error()) return std::unexpected(*lookup->error());
  }
  if (found) {
    // The old text has to parse for the comparison. If it does not, the error goes back and
    // upsert_segment returns without committing.
    auto old_segment = parse_segment(found->second);
    if (!old_segment) return std::unexpected(StoreError::serialization(old_segment.error()));
    const bool changed = content_changed(*old_segment, segment);
    // The data is replaced in either case, but ver moves only with the content. A line at ver 3
    // whose stability alone changes stays at 3; with a new target text it goes to 4.
    auto done = run(connection, "UPDATE segments SET data = ?3, ver = ver + ?4 WHERE meeting_id = ?1 AND seq = ?2",
                    meeting_id, found->first, data, std::int64_t{changed ? 1 : 0});
    if (!done) return std::unexpected(done.error());
    // An unchanged line leaves the meeting's updated_at as it was.
    if (!changed) return {};
  } else {
    auto done = run(connection,
                    "INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver) VALUES (?1, "
                    "(SELECT COALESCE(MAX(seq) + 1, 0) FROM segments WHERE meeting_id = ?1), ?2, ?3, 1, 0)",
                    meeting_id, data, segment.id);
    if (!done) return std::unexpected(done.error());
  }
  // Reached for a new line or changed content. live_meetings compares this time with its cut-off.
  auto touched = run(connection, "UPDATE meetings SET updated_at = ?2 WHERE id = ?1", meeting_id, now_unix_ms());
  if (!touched) return std::unexpected(touched.error());
  return {};
}

// Appends the line of each remaining row (seq, data) to `segments` when
// given; a line that cannot be read is logged, left out, and its seq added to
// `unreadable`.
std::expected<void, StoreError> read_segments(Statement& statement, std::string_view meeting_id,
                                              std::vector<Segment>* segments, std::set<std::int64_t>& unreadable) {
  // Ends at the first database error or after the last row; a line that does not parse ends
  // neither the loop nor the read.
  for (;;) {
    auto row = statement.next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const std::int64_t seq = statement.int64(0);
    // The text is parsed before the loop steps to another row, so a view of the column need not
    // outlast this pass.
    auto text = statement.text_view(1);
    if (statement.error()) return std::unexpected(*statement.error());
    auto segment = parse_segment(text);
    if (!segment) {
      // The insert reports whether the seq is new, so a line that is read again on a later call is
      // not logged a second time.
      if (unreadable.insert(seq).second) log_unreadable_segment(meeting_id, seq, segment.error());
      continue;
    }
    // check_listed_lines passes null because it wants the unreadable seqs and not the lines.
    if (segments != nullptr) segments->push_back(std::move(*segment));
  }
}

std::uint64_t recovered_duration(const std::vector<Segment>& segments) {
  std::uint64_t duration = 0;
  for (const auto& segment : segments) duration = std::max(duration, segment.end_ms.value_or(segment.start_ms));
  return duration;
}

// Closes one meeting left live: its duration is the latest line end.
std::expected<void, StoreError> end_interrupted(Store& store, const std::string& id, std::int64_t started_at) {
  // load_segments and end_meeting each take the lock, so none is held here between them. Lines
  // that do not parse count towards neither the duration nor the speakers.
  auto segments = load_segments(store, id);
  if (!segments) return std::unexpected(segments.error());
  const std::uint64_t duration = recovered_duration(*segments);
  // A negative start would turn into a huge unsigned number, so anything below 1 becomes 0.
  const std::uint64_t start = started_at < 1 ? 0 : static_cast<std::uint64_t>(started_at);
  // Both parts are at most kMaxI64, so their unsigned sum cannot wrap, and to_i64 then saturates
  // it. A start of 1000 and a duration of 5000 give an end of 6000.
  return end_meeting(store, id, duration, count_speakers(*segments), to_i64(start + std::min(duration, kMaxI64)));
}

}  // namespace

// A browser's name gets the web suffix whatever it ends in. Otherwise "Team Meeting" stays as it
// is and "Notes" becomes "Notes 会议". Lower case serves the test alone; the title keeps the name's
// own case.
std::string meeting_title(std::string_view app_name, bool is_browser) {
  std::string name(text::trim_unicode(app_name));
  if (is_browser) return name + " 网页会议";
  if (ends_with(name, "会议") || ends_with(text::lower_unicode(name), "meeting")) return name;
  return name + " 会议";
}

// Duration and speaker count start at 0 and stay so until end_meeting sets them. updated_at takes
// the current clock, not the meeting's started_at.
std::expected<void, StoreError> insert_live_meeting(Store& store, const LiveMeeting& meeting) {
  auto conn = store.lock();
  const std::string languages = write_language_pair(meeting.languages);
  auto done = run(*conn,
                  "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count, "
                  "recap, status, updated_at, account_id) VALUES (?1, ?2, ?3, ?4, 0, ?5, 0, NULL, 'live', ?6, ?7)",
                  meeting.id, meeting.title, meeting.app_name, meeting.started_at, languages, now_unix_ms(),
                  meeting.account_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, StoreError> upsert_segment(Store& store, std::string_view meeting_id, const Segment& segment) {
  // The JSON is built before the lock is taken, so other users of the store do not wait for it.
  std::string data;
  write_segment(data, segment);
  auto conn = store.lock();
  // The lookup, the choice of seq, the write and the meeting's new updated_at belong to one
  // transaction; a failure returns before the commit.
  auto transaction = Transaction::begin(*conn);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto written = write_line(*conn, meeting_id, segment, data); !written) return written;
  return transaction->commit();
}

std::expected<void, StoreError> end_meeting(Store& store, std::string_view meeting_id, std::uint64_t duration_ms,
                                            std::uint32_t speaker_count, std::int64_t ended_at) {
  // The statement selects by id alone, so ending a meeting again overwrites its values and raises
  // header_ver once more. Raising it makes read_summary see the header as not synced until
  // header_synced_ver catches up. An id that matches no row gives not_found.
  auto conn = store.lock();
  auto changed = run(*conn,
                     "UPDATE meetings SET status = 'ended', duration_ms = ?2, speaker_count = ?3, ended_at = ?4, "
                     "updated_at = ?4, header_ver = header_ver + 1 WHERE id = ?1",
                     meeting_id, to_i64(duration_ms), std::int64_t{speaker_count}, ended_at);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
  return {};
}

// Deleting an id that has no row is an error, not a silent success, so a second call for the same
// meeting gives not_found.
std::expected<void, StoreError> delete_meeting(Store& store, std::string_view meeting_id) {
  auto conn = store.lock();
  auto changed = conn->execute_with_text("DELETE FROM meetings WHERE id = ?1", meeting_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
  return {};
}

// Returns the lines by seq, the order in which they were first stored, where list_meeting_segments
// sorts by line start. A meeting without lines gives an empty vector, not an error.
std::expected<std::vector<Segment>, StoreError> load_segments(Store& store, std::string_view meeting_id) {
  auto conn = store.lock();
  auto statement = conn->prepare("SELECT seq, data FROM segments WHERE meeting_id = ?1 ORDER BY seq");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id);
  std::vector<Segment> segments;
  // Indexing creates an empty set on the first visit. Lines already in it are still selected and
  // parsed here, but not logged again.
  std::set<std::int64_t>& unreadable = conn.unreadable().lines[std::string(meeting_id)];
  if (auto read = read_segments(*statement, meeting_id, &segments, unreadable); !read) {
    return std::unexpected(read.error());
  }
  return segments;
}

// Lines of the me stream share one key whatever their speaker, and other lines without a speaker
// are not counted. One me line, two lines of speaker "a" and one without a speaker give 2. The set
// holds views into `segments`, which outlives it.
std::uint32_t count_speakers(const std::vector<Segment>& segments) {
  std::set<std::string_view> keys;
  for (const auto& segment : segments) {
    if (segment.stream == StreamSide::me) {
      keys.insert("me");
    } else if (segment.speaker) {
      keys.insert(segment.speaker->id);
    }
  }
  return static_cast<std::uint32_t>(keys.size());
}

// Gathers the whole list first, so the lock is free again when the caller starts to end the
// meetings. One updated after `now` is left out, which spares a meeting that has become active
// since that moment.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, StoreError> live_meetings(Store& store,
                                                                                           std::int64_t now) {
  auto conn = store.lock();
  auto statement = conn->prepare("SELECT id, started_at FROM meetings WHERE status = 'live' AND updated_at <= ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(now);
  std::vector<std::pair<std::string, std::int64_t>> meetings;
  for (;;) {
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    meetings.emplace_back(statement->text(0), statement->int64(1));
    if (statement->error()) return std::unexpected(*statement->error());
  }
  return meetings;
}

// If the list itself cannot be read, list_error is set and both counts stay 0; otherwise each
// failure is kept with its meeting id.
RecoveryReport recover_interrupted_meetings(Store& store, std::int64_t now, const std::vector<std::string>& held) {
  RecoveryReport report;
  auto meetings = live_meetings(store, now);
  if (!meetings) {
    report.list_error = std::move(meetings.error());
    return report;
  }
  for (const auto& [id, started_at] : *meetings) {
    // A meeting the caller names in `held` stays live and is counted neither as ended nor as
    // failed.
    if (std::ranges::find(held, id) != held.end()) continue;
    // One unreadable meeting must not keep every later one live forever.
    auto ended = end_interrupted(store, id, started_at);
    if (ended) {
      ++report.ended;
    } else {
      ++report.failed;
      report.failures.push_back({id, std::move(ended.error())});
    }
  }
  return report;
}

// Lines are deleted ahead of their meetings, all in one transaction, so a failure at a later table
// returns before anything is committed.
std::expected<void, StoreError> delete_local_data(Store& store) {
  auto conn = store.lock();
  auto transaction = Transaction::begin(*conn);
  if (!transaction) return std::unexpected(transaction.error());
  for (const char* sql : {"DELETE FROM segments", "DELETE FROM meetings", "DELETE FROM glossary"}) {
    auto done = run(*conn, sql);
    if (!done) return std::unexpected(done.error());
  }
  return transaction->commit();
}

std::string write_language_pair(LanguagePair pair) {
  std::string out;
  // The qualified name selects the two-argument writer of the outer namespace, not this function.
  velm::write_language_pair(out, pair);
  return out;
}

// Text that is not JSON and JSON of the wrong shape both come back as serialization errors, so
// callers have one kind to handle.
std::expected<LanguagePair, StoreError> parse_language_pair(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(serialization_error(value.error()));
  auto pair = deserialize_language_pair(*value);
  if (!pair) return std::unexpected(serialization_error(pair.error()));
  return *pair;
}

std::expected<std::string, StoreError> me_label_of(std::string_view languages) {
  auto pair = parse_language_pair(languages);
  // An unreadable pair is an error and does not fall back to "Me".
  if (!pair) return std::unexpected(pair.error());
  return pair->mine == Language::zh ? std::string("我") : std::string("Me");
}

// A missing or blank search gives no pattern, and so no filter. The wildcards and the backslash
// itself are escaped to match the ESCAPE clause of the queries: " 50%_a " becomes "%50\%\_a%".
// Going byte by byte is sound because bytes of multi-byte UTF-8 characters never equal these ASCII
// ones.
std::optional<std::string> like_pattern(std::optional<std::string_view> search) {
  if (!search) return std::nullopt;
  auto text = text::trim_unicode(*search);
  if (text.empty()) return std::nullopt;
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Looks at the first bullet alone: if it is blank there is no headline, even when later ones have
// text. The search in listed_meetings looks at the same bullet.
std::optional<std::string> recap_headline(const MeetingRecap& recap) {
  if (recap.bullets.empty()) return std::nullopt;
  auto headline = text::trim_unicode(recap.bullets.front());
  if (headline.empty()) return std::nullopt;
  return std::string(headline);
}

namespace {

void log_unreadable_meeting(std::string_view meeting_id, const StoreError& error) {
  static const auto log = velm::log::logger("velm_store::meetings");
  velm::log::warn(*log, "skipped an unreadable meeting", velm::log::kv("meeting", meeting_id),
                  velm::log::kv("error", store_error_display(error)));
}

// The listed meetings: ended or held, matching the search pattern
// (parameter 1), and not known to be unreadable; their values are appended
// to `values`.
std::string listed_meetings(const std::optional<std::string>& pattern, const std::vector<std::string>& held,
                            const std::set<std::string>& unreadable, std::vector<SqlValue>& values) {
  std::string filter = "(status = 'ended'";
  // The pattern goes in first because the filter below names it ?1, more than once.
  if (pattern) values.emplace_back(*pattern);
  for (const std::string& id : held) {
    values.emplace_back(id);
    // The first element is recognised by its address, so the loop must go by reference. With a
    // pattern and two held ids this gives "OR id IN (?2, ?3"; without a pattern the numbers are ?1
    // and ?2.
    filter += &id == held.data() ? " OR id IN (?" : ", ?";
    filter += std::to_string(values.size());
  }
  filter += held.empty() ? ")" : "))";
  if (pattern) {
    // json_extract fails on text that is not JSON, so CASE tests it first. Without an ELSE it
    // yields NULL, which LIKE does not match, and the title and app name can still match.
    filter += " AND (" VELM_DISPLAY_TITLE " LIKE ?1 ESCAPE '\\' OR app_name LIKE ?1 ESCAPE '\\'\n"
              "      OR CASE WHEN json_valid(recap) THEN json_extract(recap, '$.bullets[0]') END LIKE ?1 ESCAPE '\\')";
  }
  // The exclusion comes last, with `values` already filled, so the parameter numbers written above
  // stay right.
  return filter + excluding("id", unreadable, values);
}

// The summary of the page statement's current row. A meeting whose language
// pair does not read is logged, remembered and left out (none); one whose
// recap does not read is listed without a headline.
std::expected<std::optional<MeetingSummary>, StoreError> read_summary(Statement& statement,
                                                                      UnreadableRows& unreadable) {
  // The column numbers follow the SELECT list in read_meeting_page; the two must change together.
  MeetingSummary summary;
  summary.id = statement.text(0);
  summary.title = statement.text(1);
  summary.app_name = statement.text(2);
  summary.started_at_unix_ms = clamp_unix_ms(statement.int64(3));
  summary.duration_ms = clamp_unix_ms(statement.int64(4));
  auto languages = statement.text_view(5);
  summary.speaker_count = statement.uint32(6);
  auto recap_text = statement.is_null(7) ? std::optional<std::string_view>() : statement.text_view(7);
  auto state = statement.text_view(8);
  const bool has_account = statement.boolean(9);
  const bool header_synced = statement.boolean(10);
  // One check covers the column reads above, before their values are parsed or returned.
  if (statement.error()) return std::unexpected(*statement.error());
  auto pair = parse_language_pair(languages);
  if (!pair) {
    log_unreadable_meeting(summary.id, pair.error());
    // The growth of this set is what tells list_meetings to read the page again.
    unreadable.meetings.insert(summary.id);
    return std::nullopt;
  }
  summary.languages = *pair;
  if (recap_text) {
    if (auto recap = readable_recap(unreadable, summary.id, *recap_text)) summary.headline = recap_headline(*recap);
  }
  summary.summary_state = derive_summary_state(state, has_account, header_synced);
  return summary;
}

// The count and one page of the listed meetings, under the caller's lock.
std::expected<ItemPage<MeetingSummary>, StoreError> read_meeting_page(Connection& connection,
                                                                      UnreadableRows& unreadable,
                                                                      const std::optional<std::string>& pattern,
                                                                      const MeetingListQuery& query) {
  std::vector<SqlValue> values;
  // Both statements share this filter and its values, so the total counts the same meetings that
  // the page is cut from.
  const std::string filter = listed_meetings(pattern, query.held, unreadable.meetings, values);
  // Taken before the limit and offset are added: with three filter values they become ?4 and ?5.
  const std::string n = std::to_string(values.size() + 1);
  const std::string page_sql =
      "SELECT id, " VELM_DISPLAY_TITLE ", app_name, started_at, duration_ms, languages, speaker_count, recap,\n"
      "       summary_state, account_id IS NOT NULL, header_synced_ver >= header_ver\n"
      "FROM meetings WHERE " +
      filter + " ORDER BY started_at DESC, id LIMIT ?" + n + " OFFSET ?" + std::to_string(values.size() + 2);

  ItemPage<MeetingSummary> page;
  // Has to run before the limit and offset join `values`, since the count has no parameters for
  // them.
  auto total = count_rows(connection, "SELECT COUNT(*) FROM meetings WHERE " + filter, values);
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  // The limit is held to 1 to 200: 0 becomes 1 and 500 becomes 200.
  values.emplace_back(std::int64_t{query.limit == 0 ? 1 : std::min<std::uint32_t>(query.limit, 200)});
  values.emplace_back(std::int64_t{query.offset});
  auto statement = connection.prepare(page_sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_values(*statement, values); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return page;
    auto summary = read_summary(*statement, unreadable);
    if (!summary) return std::unexpected(summary.error());
    if (*summary) page.items.push_back(std::move(**summary));
  }
}

}  // namespace

std::expected<ItemPage<MeetingSummary>, StoreError> list_meetings(Store& store, const MeetingListQuery& query) {
  const auto pattern = like_pattern(query.search ? std::optional<std::string_view>(*query.search) : std::nullopt);
  auto conn = store.lock();
  // A page that met a meeting not yet known to be unreadable is read again
  // without it, so that the count and the page agree.
  UnreadableRows& unreadable = conn.unreadable();
  for (;;) {
    // The size is enough to notice a new entry, since reading a page adds to the set and removes
    // nothing. Each repeat leaves out at least one more meeting, so the loop ends.
    const std::size_t known = unreadable.meetings.size();
    auto page = read_meeting_page(*conn, unreadable, pattern, query);
    // A failed read is not repeated; its error is returned below.
    if (page && unreadable.meetings.size() != known) continue;
    if (page) {
      // Held meetings are listed whatever their status, and are the ones marked as not saved.
      for (MeetingSummary& summary : page->items) summary.saved = std::ranges::find(query.held, summary.id) == query.held.end();
    }
    return page;
  }
}

namespace {

// The count and one page of a meeting's listed lines, leaving out those
// known to be unreadable, under the caller's lock.
std::expected<ItemPage<Segment>, StoreError> read_line_page(Connection& connection, const SegmentQuery& query,
                                                            const std::optional<std::string>& pattern,
                                                            std::set<std::int64_t>& unreadable) {
  std::string filter = "meeting_id = ?1 AND " VELM_LISTED_LINE;
  std::vector<SqlValue> values{query.meeting_id};
  // The search and the speaker narrow JSON lines only (SQLite's JSON
  // functions fail on other text).
  std::string narrowing;
  // The pattern is always ?2 here, straight after the meeting id.
  if (pattern) {
    values.emplace_back(*pattern);
    // COALESCE takes the polished text where there is one, so a word found only in the unpolished
    // target does not match such a line.
    narrowing += " AND (json_extract(data, '$.sourceText') LIKE ?2 ESCAPE '\\'\n"
                 "      OR COALESCE(json_extract(data, '$.polishedTarget'),\n"
                 "      json_extract(data, '$.targetText')) LIKE ?2 ESCAPE '\\')";
  }
  if (query.speaker) {
    values.emplace_back(*query.speaker);
    // The speaker is ?3 after a pattern and ?2 without one, hence the number from the size of
    // `values`.
    narrowing += " AND " VELM_SPEAKER_KEY " = ?" + std::to_string(values.size());
  }
  // CASE evaluates the JSON conditions only once json_valid has passed, which a plain AND does not
  // promise. A line that is not JSON gives 0 and drops out of a narrowed list.
  if (!narrowing.empty()) filter += " AND CASE WHEN json_valid(data) THEN 1" + narrowing + " ELSE 0 END";
  filter += excluding("seq", unreadable, values);
  // With a meeting, a pattern, a speaker and nothing excluded, k is 3, so the limit is ?4 and the
  // offset ?5.
  const std::size_t k = values.size();
  const std::string page_sql = "SELECT seq, data FROM segments WHERE " + filter +
                               "\n    ORDER BY " VELM_LINE_START ", seq LIMIT ?" + std::to_string(k + 1) +
                               " OFFSET ?" + std::to_string(k + 2);

  ItemPage<Segment> page;
  // Counted while `values` holds the filter's parameters alone.
  auto total = count_rows(connection, "SELECT COUNT(*) FROM segments WHERE " + filter, values);
  if (!total) return std::unexpected(total.error());
  page.total = *total;
  values.emplace_back(std::int64_t{query.limit == 0 ? 1 : std::min<std::uint32_t>(query.limit, 200)});
  values.emplace_back(std::int64_t{query.offset});
  auto statement = connection.prepare(page_sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_values(*statement, values); !bound) return std::unexpected(bound.error());
  if (auto read = read_segments(*statement, query.meeting_id, &page.items, unreadable); !read) {
    return std::unexpected(read.error());
  }
  return page;
}

}  // namespace

std::expected<ItemPage<Segment>, StoreError> list_meeting_segments(Store& store, const SegmentQuery& query) {
  const auto pattern = like_pattern(query.search ? std::optional<std::string_view>(*query.search) : std::nullopt);
  auto conn = store.lock();
  // Must come before the page is read: it finds the unreadable lines of the whole meeting, also
  // those outside the page, so that the total leaves them out. This takes the place of the
  // repeated reading in list_meetings.
  if (auto checked = check_listed_lines(*conn, query.meeting_id, conn.unreadable()); !checked) {
    return std::unexpected(checked.error());
  }
  return read_line_page(*conn, query, pattern, conn.unreadable().lines[query.meeting_id]);
}

std::expected<void, StoreError> check_listed_lines(Connection& connection, std::string_view meeting_id,
                                                   UnreadableRows& unreadable) {
  // The full pass over a meeting's lines is made once; later pages return here.
  if (unreadable.checked.contains(meeting_id)) return {};
  std::set<std::int64_t>& lines = unreadable.lines[std::string(meeting_id)];
  std::vector<SqlValue> values{std::string(meeting_id)};
  // Lines already known to be unreadable, such as those load_segments met, are not parsed again.
  auto statement = connection.prepare("SELECT seq, data FROM segments WHERE meeting_id = ?1 AND " VELM_LISTED_LINE +
                                      excluding("seq", lines, values));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_values(*statement, values); !bound) return std::unexpected(bound.error());
  // On a database error the meeting is not marked as checked, so the next call makes the pass
  // again; seqs found so far stay in the set.
  if (auto read = read_segments(*statement, meeting_id, nullptr, lines); !read) return read;
  // The program writes only lines that read, so the meeting stays checked.
  unreadable.checked.emplace(meeting_id);
  return {};
}

}  // namespace velm::store
