#pragma once
// SQL fragments and small value rules shared by several store operations.

#include <chrono>
#include <cstdint>

// The display title: the AI summary's title trimmed of blanks when it is not
// empty, else the stored title. A macro so it joins string literals.
#define VELM_DISPLAY_TITLE "COALESCE(NULLIF(TRIM(json_extract(summary, '$.title')), ''), title)"

// The speaker key of a stored line: "me" for the user's side, else the
// speaker id, "unknown" for a line without one.
#define VELM_SPEAKER_KEY                                    \
  "CASE WHEN json_extract(data, '$.stream') = 'me' THEN 'me'\n" \
  "    ELSE COALESCE(NULLIF(json_extract(data, '$.speaker.id'), ''), 'unknown') END"

// Whether a stored line is final (1 also for a line that is not JSON: only
// its reader can report it, SQLite's JSON functions fail on it), and when it
// starts. The index segments_final_by_start holds both, and SQLite uses it
// only for these exact expressions: a query must be written with them.
#define VELM_FINAL_LINE "(CASE WHEN json_valid(data) THEN json_extract(data, '$.stability') = 'final' ELSE 1 END)"
#define VELM_LINE_START "(CASE WHEN json_valid(data) THEN json_extract(data, '$.startMs') END)"

namespace velm::store {

// A stored time as the front-end receives it: negative values raised to 0.
inline std::uint64_t clamp_unix_ms(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// The wall clock in Unix ms; a clock before 1970 gives 0.
inline std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace velm::store
