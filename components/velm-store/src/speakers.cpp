/*
 * Finds who speaks in a meeting, which names to show for them and when given lines start.
 * meeting_speakers gathers the speakers from the stored segments, and speaker_names combines its
 * result with the hints in a JSON document. Both name sources pass their keys through
 * speaker_name_key so that they meet under one key. The query functions take a Connection and do
 * no locking of their own.
 */
#include <velm/velm-store/speakers.h>
#include <velm/shared-types/text.h>

#include <boost/json/value.hpp>

#include "sql.h"

namespace velm::store {
namespace {

// When a query uses MIN, SQLite takes the other plain columns from the row with the smallest
// value, so the label comes from the speaker's earliest final line. With lines at 4000 and 1000,
// the one at 1000 supplies it, even if its label is NULL. The CASE keeps json_extract away from
// invalid JSON, which would make the query fail; such a row gives NULL and is left out.
constexpr std::string_view kSpeakersSql =
    "SELECT key, label, MIN(start) AS first FROM ("
    " SELECT " VELM_SPEAKER_KEY " AS key,"
    " json_extract(data, '$.speaker.label') AS label,"
    " json_extract(data, '$.startMs') AS start"
    " FROM segments WHERE meeting_id = ?1"
    " AND CASE WHEN json_valid(data) THEN json_extract(data, '$.stability') = 'final' END)"
    " GROUP BY key ORDER BY first, key";

// A string member trimmed of Unicode white space, or empty.
std::string_view trimmed_string(const boost::json::object& object, std::string_view key) {
  // A missing member and one that is not a string both give an empty view, which the caller treats
  // as no value. The view points into the document and must not outlive it.
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  const auto& text = value->get_string();
  return text::trim_unicode(std::string_view(text.data(), text.size()));
}

}  // namespace

// Keys are cut to 16 characters, so two longer keys with the same beginning share one name.
std::string speaker_name_key(std::string_view key) {
  if (key == "unknown") return "them";
  return std::string(text::first_chars(key, 16));
}

// Speakers come back in the order they first spoke, with ties sorted by key. A meeting without
// final lines gives an empty list, not an error.
std::expected<std::vector<MeetingSpeaker>, StoreError> meeting_speakers(Connection& connection,
                                                                        std::string_view meeting_id) {
  auto statement = connection.prepare(kSpeakersSql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(meeting_id);
  std::vector<MeetingSpeaker> speakers;
  for (;;) {
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    MeetingSpeaker speaker;
    speaker.key = statement->text(0);
    speaker.label = statement->optional_text(1);
    speaker.me = speaker.key == "me";
    if (statement->error()) return std::unexpected(*statement->error());
    speakers.push_back(std::move(speaker));
  }
  return speakers;
}

SpeakerNames speaker_names(const std::vector<MeetingSpeaker>& speakers, const boost::json::value& document) {
  SpeakerNames names;
  for (const auto& speaker : speakers) {
    if (!speaker.label) continue;
    auto label = text::trim_unicode(*speaker.label);
    if (label.empty()) continue;
    // Assignment lets a later speaker win when two keys fall together, as "unknown" and "them" do.
    names[speaker_name_key(speaker.key)] = std::string(label);
  }
  const auto* object = document.if_object();
  const auto* hints = object != nullptr ? object->if_contains("speaker_hints") : nullptr;
  if (hints == nullptr || !hints->is_array()) return names;
  for (const auto& hint : hints->get_array()) {
    const auto* entry = hint.if_object();
    if (entry == nullptr) continue;
    auto key = trimmed_string(*entry, "key");
    auto name = trimmed_string(*entry, "name");
    if (key.empty() || name.empty()) continue;
    // Does not replace an existing entry, so a label from the transcript beats a hint, and the
    // first of two hints for the same key stays.
    names.try_emplace(speaker_name_key(key), std::string(name));
  }
  return names;
}

// Each lookup uses the primary key of meeting and seq. Callers must expect gaps in the map.
std::expected<std::map<std::uint32_t, std::uint64_t>, StoreError> segment_start_times(
    Connection& connection, std::string_view meeting_id, const std::set<std::uint32_t>& seqs) {
  std::map<std::uint32_t, std::uint64_t> times;
  for (std::uint32_t seq : seqs) {
    auto statement = connection.prepare("SELECT CASE WHEN json_valid(data) THEN json_extract(data, '$.startMs') END "
                                        "FROM segments WHERE meeting_id = ?1 AND seq = ?2");
    if (!statement) return std::unexpected(statement.error());
    statement->bind_all(meeting_id, std::int64_t{seq});
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    // A missing row, invalid JSON and a line without startMs are all left out, so none of them can
    // be mistaken for a start at 0.
    if (!*row || statement->is_null(0)) continue;
    auto start = statement->int64(0);
    if (statement->error()) return std::unexpected(*statement->error());
    times.emplace(seq, clamp_unix_ms(start));
  }
  return times;
}

}  // namespace velm::store
