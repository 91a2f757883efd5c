#pragma once
// SQL fragments and small value rules shared by several store operations.

#include <velm/velm-store/connection.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The display title: the AI summary's title trimmed of blanks when it is not
// empty, else the stored title (also for a summary that is not JSON, on which
// SQLite's JSON functions fail). A macro so it joins string literals.
#define VELM_DISPLAY_TITLE \
  "COALESCE(NULLIF(TRIM(CASE WHEN json_valid(summary) THEN json_extract(summary, '$.title') END), ''), title)"

// The speaker key of a stored line: "me" for the user's side, else the
// speaker id, "unknown" for a line without one.
#define VELM_SPEAKER_KEY                                    \
  "CASE WHEN json_extract(data, '$.stream') = 'me' THEN 'me'\n" \
  "    ELSE COALESCE(NULLIF(json_extract(data, '$.speaker.id'), ''), 'unknown') END"

// Whether a stored line is final (1 also for a line that is not JSON, on
// which SQLite's JSON functions fail), and when it starts (none without
// JSON). The index segments_final_by_start holds both, and SQLite uses it
// only for these exact expressions: a query must be written with them.
#define VELM_FINAL_LINE "(CASE WHEN json_valid(data) THEN json_extract(data, '$.stability') = 'final' ELSE 1 END)"
#define VELM_LINE_START "(CASE WHEN json_valid(data) THEN json_extract(data, '$.startMs') END)"

// The lines a transcript lists and counts: final ones with a start time. A
// line that is not JSON has none, so the count and the page both leave it
// out, straight from the index.
#define VELM_LISTED_LINE VELM_FINAL_LINE " = 1 AND " VELM_LINE_START " IS NOT NULL"

namespace velm::store {

// " AND <column> NOT IN (?i, ...)" over `excluded`, whose values are
// appended to `values` as the next parameters; nothing when it is empty.
template <class T>
std::string excluding(std::string_view column, const std::set<T>& excluded, std::vector<SqlValue>& values) {
  std::string sql;
  for (const T& value : excluded) {
    values.emplace_back(value);
    sql += sql.empty() ? " AND " + std::string(column) + " NOT IN (?" : std::string(", ?");
    sql += std::to_string(values.size());
  }
  return sql.empty() ? sql : sql + ")";
}

// The number a "SELECT COUNT(*) ..." statement answers with `values` bound.
inline std::expected<std::uint32_t, StoreError> count_rows(Connection& connection, const std::string& sql,
                                                           const std::vector<SqlValue>& values) {
  auto count = connection.prepare(sql);
  if (!count) return std::unexpected(count.error());
  if (auto bound = bind_values(*count, values); !bound) return std::unexpected(bound.error());
  auto row = count->next();
  if (!row) return std::unexpected(row.error());
  const std::uint32_t total = *row ? count->uint32(0) : 0;
  if (count->error()) return std::unexpected(*count->error());
  return total;
}

// A stored time as the front-end receives it: negative values raised to 0.
inline std::uint64_t clamp_unix_ms(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The wall clock in Unix ms; a clock before 1970 gives 0.
inline std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace velm::store
