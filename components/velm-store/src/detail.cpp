/*
 * Puts together what is known of one meeting from its row, lines, speakers, recap and summary
 * document. read_header loads the row and header_detail converts it; meeting_header stops there,
 * while meeting_detail goes on under the same lock to count lines, read speakers and build the AI
 * summary. The glossary counts come last, after that lock is released, because glossary_hit_counts
 * takes the lock itself. An unknown meeting gives not_found, and a summary document that is not
 * JSON fails the whole call.
 */
#include <velm/velm-store/detail.h>
#include <velm/velm-store/glossary.h>
#include <velm/velm-store/store.h>

#include <velm/shared-types/json_read.h>

#include <algorithm>
#include <map>

#include "json_util.h"
#include "sql.h"
#include "unreadable.h"

namespace velm::store {
namespace {

// The meeting's row before its JSON is parsed: languages, recap and document are still the stored
// text. The state and the two flags are the input of derive_summary_state.
struct HeaderRow {
  MeetingSummary summary;
  std::string languages;
  std::optional<std::string> recap;
  std::optional<std::string> document;
  std::string state;
  bool has_account = false;
  bool header_synced = false;
};

std::expected<HeaderRow, StoreError> read_header(Connection& connection, std::string_view meeting_id) {
  auto statement = connection.prepare(
      "SELECT id, " VELM_DISPLAY_TITLE ", app_name, started_at, duration_ms, languages, speaker_count, recap,"
      " summary, summary_state, account_id IS NOT NULL, header_synced_ver >= header_ver"
      " FROM meetings WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id);
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
  HeaderRow header;
  // The column numbers follow the order of the SELECT list, so a column added there shifts the
  // ones after it.
  header.summary.id = statement->text(0);
  header.summary.title = statement->text(1);
  header.summary.app_name = statement->text(2);
  header.summary.started_at_unix_ms = clamp_unix_ms(statement->int64(3));
  header.summary.duration_ms = clamp_unix_ms(statement->int64(4));
  header.languages = statement->text(5);
  header.summary.speaker_count = statement->uint32(6);
  header.recap = statement->optional_text(7);
  header.document = statement->optional_text(8);
  header.state = statement->text(9);
  header.has_account = statement->boolean(10);
  // With header_synced_ver 3 and header_ver 4 the header still waits for its upload and this is
  // false.
  header.header_synced = statement->boolean(11);
  // One check covers all the reads above, since the first bad column is kept in the statement.
  if (statement->error()) return std::unexpected(*statement->error());
  return header;
}

// The lines the transcript counts, so that the two numbers agree.
std::expected<std::uint32_t, StoreError> final_line_count(Connection& connection, std::string_view meeting_id,
                                                          UnreadableRows& unreadable) {
  // This runs before the count, so that the lines it finds unreadable can be excluded below.
  if (auto checked = check_listed_lines(connection, meeting_id, unreadable); !checked) {
    return std::unexpected(checked.error());
  }
  // The meeting id has to be the first value, as the SQL refers to it as ?1, before excluding is
  // given the list.
  std::vector<SqlValue> values{std::string(meeting_id)};
  const std::string sql = "SELECT COUNT(*) FROM segments WHERE meeting_id = ?1 AND " VELM_LISTED_LINE +
                          excluding("seq", unreadable.lines[std::string(meeting_id)], values);
  return count_rows(connection, sql, values);
}

// The detail's parts that come from the meeting's row alone; a recap that
// does not read is left out.
std::expected<MeetingDetail, StoreError> header_detail(const HeaderRow& header, UnreadableRows& unreadable) {
  MeetingDetail detail;
  detail.summary = header.summary;
  // The stored text is not shown as it is: "requested", for example, comes out as pending.
  detail.summary.summary_state = derive_summary_state(header.state, header.has_account, header.header_synced);
  auto languages = parse_language_pair(header.languages);
  // Unlike a bad recap, a language pair that does not parse fails the call.
  if (!languages) return std::unexpected(languages.error());
  detail.summary.languages = *languages;
  if (header.recap) {
    detail.recap = readable_recap(unreadable, header.summary.id, *header.recap);
    if (detail.recap) detail.summary.headline = recap_headline(*detail.recap);
  }
  return detail;
}

}  // namespace

std::expected<MeetingDetail, StoreError> meeting_detail(Store& store, std::string_view meeting_id) {
  MeetingDetail detail;
  {
    // The lock lasts until the end of this block, so the row, the line count, the speakers and the
    // start times are read under one hold of it.
    auto conn = store.lock();
    auto header = read_header(*conn, meeting_id);
    if (!header) return std::unexpected(header.error());
    auto headed = header_detail(*header, conn.unreadable());
    if (!headed) return std::unexpected(headed.error());
    detail = std::move(*headed);
    auto count = final_line_count(*conn, meeting_id, conn.unreadable());
    if (!count) return std::unexpected(count.error());
    detail.segment_count = *count;
    auto speakers = meeting_speakers(*conn, meeting_id);
    if (!speakers) return std::unexpected(speakers.error());
    detail.speakers = std::move(*speakers);
    if (header->document) {
      auto document = json::parse(*header->document);
      if (!document) return std::unexpected(StoreError::serialization(document.error().message));
      // The document has to be parsed first, as the lines collected from it decide which start
      // times are read.
      auto times = segment_start_times(*conn, meeting_id, collect_summary_lines(*document));
      if (!times) return std::unexpected(times.error());
      // Needs detail.speakers, so the speakers must have been stored in the detail before.
      auto names = speaker_names(detail.speakers, *document);
      detail.ai_summary = build_ai_summary(*document, names, *times, detail.recap ? &*detail.recap : nullptr);
    }
  }
  auto hits = glossary_hit_counts(store, meeting_id);
  if (!hits) return std::unexpected(hits.error());
  detail.glossary_hits = std::move(*hits);
  return detail;
}

// Reads the meeting's row alone, so the line count, speakers, AI summary and glossary hits keep
// their defaults.
std::expected<MeetingDetail, StoreError> meeting_header(Store& store, std::string_view meeting_id) {
  auto conn = store.lock();
  auto header = read_header(*conn, meeting_id);
  if (!header) return std::unexpected(header.error());
  return header_detail(*header, conn.unreadable());
}

std::expected<std::vector<GlossaryHitCount>, StoreError> glossary_hit_counts(Store& store,
                                                                             std::string_view meeting_id) {
  // Hits per term id over the whole meeting: a term hit twice in one line counts twice.
  std::map<std::string, std::uint32_t> counts;
  {
    auto conn = store.lock();
    // Lines whose text is not JSON come with no list (SQLite's JSON functions
    // would fail on them): they and unreadable lists are logged and skipped.
    auto statement = conn->prepare(
        "SELECT seq, CASE WHEN json_valid(data) THEN json_extract(data, '$.glossaryHits') END FROM segments "
        "WHERE meeting_id = ?1 AND CASE WHEN json_valid(data) THEN json_array_length(data, '$.glossaryHits') > 0 "
        "ELSE 1 END");
    if (!statement) return std::unexpected(statement.error());
    statement->bind_all(meeting_id);
    for (;;) {
      auto row = statement->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::int64_t seq = statement->int64(0);
      // NULL here means that the line is not JSON: the WHERE clause lets a JSON line through only
      // if its hit list has at least one entry, and its ELSE 1 keeps the others so that they are
      // logged.
      if (statement->is_null(1)) {
        log_unreadable_segment(meeting_id, seq, "not JSON");
        continue;
      }
      auto text = statement->text_view(1);
      // Checked before parsing: a column of the wrong type gives an empty view, which would
      // otherwise be logged as a bad list and skipped.
      if (statement->error()) return std::unexpected(*statement->error());
      auto hits = parse_glossary_hits(text);
      if (!hits) {
        log_unreadable_segment(meeting_id, seq, hits.error());
        continue;
      }
      for (const auto& hit : *hits) ++counts[hit.term_id];
    }
  }
  // Without hits the glossary need not be read at all.
  if (counts.empty()) return std::vector<GlossaryHitCount>{};
  std::set<std::string> ids;
  for (const auto& [id, count] : counts) ids.insert(id);
  // A term deleted from the glossary since the meeting is not found here, so its hits are missing
  // from the result.
  auto terms = glossary_terms_by_ids(store, ids);
  if (!terms) return std::unexpected(terms.error());
  std::vector<GlossaryHitCount> result;
  result.reserve(terms->size());
  for (auto& term : *terms) {
    // A term without a target is shown with its source. The copy is made before the next line
    // moves the source away.
    std::string target = term.target ? *term.target : term.source;
    result.push_back({term.id, std::move(term.source), std::move(target), counts[term.id]});
  }
  // Being stable, the sort keeps the glossary's order among equal counts: A, B, C with 1, 3, 1
  // hits become B, A, C.
  std::stable_sort(result.begin(), result.end(),
                   [](const GlossaryHitCount& a, const GlossaryHitCount& b) { return a.count > b.count; });
  return result;
}

}  // namespace velm::store
