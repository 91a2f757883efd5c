/*
 * Keeps the glossary table: saves, imports, lists and deletes terms and counts their hits. A write
 * goes through clean, which trims and checks the input, and write_term, which inserts or
 * overwrites by id; an import first looks for a term with the same source, languages and scope and
 * reuses its id. A read goes through read_term, and the filters are applied in memory. The public
 * functions that use the table take the store's lock themselves, so one must not call another
 * while holding it. The last two functions work on lists alone.
 */
#include <velm/velm-store/glossary.h>
#include <velm/velm-store/store.h>

#include <velm/shared-types/json_read.h>
#include <velm/shared-types/uuid.h>
#include <velm/shared-types/text.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include "sql.h"

namespace velm::store {
namespace {

// The position in these arrays is the enum's value, in both directions, so their order must match
// the enums. The names are also what the table stores: after a rename, existing rows no longer
// decode.
constexpr std::array<std::string_view, 2> kModeNames = {"translate", "keepOriginal"};
constexpr std::array<std::string_view, 2> kScopeNames = {"team", "personal"};

template <typename E, std::size_t N>
std::expected<E, StoreError> decode(std::string_view text, const std::array<std::string_view, N>& names) {
  // The match is exact, case included. "personal" is at index 1 and becomes the scope with value
  // 1; an unknown name is a serialization error.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(StoreError::serialization(json::unknown_variant(text, names).message));
}

// Expects the columns in the order in which list_glossary_terms selects them.
std::expected<GlossaryTerm, StoreError> read_term(Statement& row) {
  GlossaryTerm term;
  term.id = row.text(0);
  term.source = row.text(1);
  term.target = row.optional_text(2);
  auto mode = row.text(3);
  auto scope = row.text(4);
  auto source_lang = row.text(5);
  auto target_lang = row.text(6);
  term.hit_count = row.uint32(7);
  if (auto last_hit = row.optional_int64(8)) term.last_hit_unix_ms = clamp_unix_ms(*last_hit);
  term.created_at_unix_ms = clamp_unix_ms(row.int64(9));
  // Checked before the names are decoded, as a column of the wrong type reads as an empty string
  // and would be reported as an unknown name.
  if (row.error()) return std::unexpected(*row.error());
  auto decoded_mode = decode<GlossaryMode>(mode, kModeNames);
  if (!decoded_mode) return std::unexpected(decoded_mode.error());
  auto decoded_scope = decode<GlossaryScope>(scope, kScopeNames);
  if (!decoded_scope) return std::unexpected(decoded_scope.error());
  auto decoded_source = decode<Language>(source_lang, kLanguageCodes);
  if (!decoded_source) return std::unexpected(decoded_source.error());
  auto decoded_target = decode<Language>(target_lang, kLanguageCodes);
  if (!decoded_target) return std::unexpected(decoded_target.error());
  term.mode = *decoded_mode;
  term.scope = *decoded_scope;
  term.source_lang = *decoded_source;
  term.target_lang = *decoded_target;
  return term;
}

// The filters that are set must all match. The needle has to be in lower case already, since only
// the term's text is lowered here.
bool matches(const GlossaryTerm& term, const GlossaryQuery& query, const std::optional<std::string>& needle) {
  if (query.scope && *query.scope != term.scope) return false;
  if (query.source_lang && *query.source_lang != term.source_lang) return false;
  if (query.target_lang && *query.target_lang != term.target_lang) return false;
  if (!needle) return true;
  std::string haystack = text::lower_unicode(term.source);
  // Source and target are searched as one text, so "apfel apple" finds the term with source
  // "Apfel" and target "Apple".
  haystack += ' ';
  if (term.target) haystack += text::lower_unicode(*term.target);
  return haystack.find(*needle) != std::string::npos;
}

}  // namespace

std::string_view glossary_mode_name(GlossaryMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view glossary_scope_name(GlossaryScope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }

std::expected<std::vector<GlossaryTerm>, StoreError> list_glossary_terms(Store& store, const GlossaryQuery& query) {
  std::optional<std::string> needle;
  if (query.search) {
    auto trimmed = text::trim_unicode(*query.search);
    // A search of nothing but white space counts as no search.
    if (!trimmed.empty()) needle = text::lower_unicode(trimmed);
  }
  // Declared before the statement and so destroyed after it: the statement is back in the cache
  // before the lock is released.
  auto conn = store.lock();
  auto statement = conn->prepare(
      "SELECT id, source, target, mode, scope, source_lang, target_lang, hit_count, last_hit, created_at "
      "FROM glossary ORDER BY hit_count DESC, source COLLATE NOCASE");
  if (!statement) return std::unexpected(statement.error());
  std::vector<GlossaryTerm> terms;
  for (;;) {
    auto row = statement->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto term = read_term(*statement);
    // One row that does not decode fails the whole list.
    if (!term) return std::unexpected(term.error());
    // Filtering here and not in the SQL lets the search ignore case beyond ASCII, which SQLite's
    // built-in folding does not.
    if (matches(*term, query, needle)) terms.push_back(std::move(*term));
  }
  return terms;
}

std::expected<std::vector<GlossaryTerm>, StoreError> glossary_terms_by_ids(Store& store,
                                                                           const std::set<std::string>& ids) {
  if (ids.empty()) return std::vector<GlossaryTerm>{};
  auto all = list_glossary_terms(store, {});
  if (!all) return std::unexpected(all.error());
  // The whole glossary is read and then thinned out, so the terms keep the list's order, and ids
  // without a term are simply absent.
  std::erase_if(*all, [&](const GlossaryTerm& term) { return !ids.contains(term.id); });
  return all;
}

namespace {

// An input's text as stored, after the save rules' checks.
struct CleanTerm {
  std::string source;
  std::optional<std::string> target;  // none in mode keep_original
};

std::expected<CleanTerm, StoreError> clean(const GlossaryTermInput& input) {
  CleanTerm term{std::string(text::trim_unicode(input.source)), std::nullopt};
  if (term.source.empty()) return std::unexpected(StoreError::invalid("glossary source is empty"));
  // Only translate needs a target. In the other mode a given target is dropped without an error.
  if (input.mode == GlossaryMode::translate) {
    auto trimmed = input.target ? text::trim_unicode(*input.target) : std::string_view();
    if (trimmed.empty()) return std::unexpected(StoreError::invalid("glossary target is empty"));
    term.target = std::string(trimmed);
  }
  return term;
}

std::expected<void, StoreError> write_term(Connection& connection, const std::string& id, const CleanTerm& term,
                                           const GlossaryTermInput& input) {
  auto statement = connection.prepare(
      "INSERT INTO glossary(id, source, target, mode, scope, source_lang, target_lang, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
      "ON CONFLICT(id) DO UPDATE SET source = excluded.source, target = excluded.target,\n"
      "mode = excluded.mode, scope = excluded.scope,\n"
      "source_lang = excluded.source_lang, target_lang = excluded.target_lang");
  // An existing id keeps its created_at, hit_count and last_hit, since the update does not name
  // them. The conflict clause covers the id alone, so a clash on the unique source index is still
  // an error.
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(id, term.source, term.target, glossary_mode_name(input.mode), glossary_scope_name(input.scope),
                      language_code(input.source_lang), language_code(input.target_lang), now_unix_ms());
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return {};
}

// The id of the term that `term` would collide with on the unique source
// index: SQLite's NOCASE folds ASCII letters only, as the import's match does.
std::expected<std::optional<std::string>, StoreError> colliding_id(Connection& connection, const CleanTerm& term,
                                                                   const GlossaryTermInput& input) {
  // "API" finds "api", but "Ä" does not find "ä". Scope and languages are part of the match, so
  // the same source may exist once as a team term and once as a personal one.
  auto statement = connection.prepare(
      "SELECT id FROM glossary WHERE source = ?1 COLLATE NOCASE AND source_lang = ?2 AND target_lang = ?3 "
      "AND scope = ?4");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_all(term.source, language_code(input.source_lang), language_code(input.target_lang),
                      glossary_scope_name(input.scope));
  auto row = statement->next();
  if (!row) return std::unexpected(row.error());
  std::optional<std::string> id;
  if (*row) id = statement->text(0);
  if (statement->error()) return std::unexpected(*statement->error());
  return id;
}

std::expected<void, StoreError> import_one(Connection& connection, const GlossaryTermInput& input) {
  auto term = clean(input);
  if (!term) return std::unexpected(term.error());
  auto id = colliding_id(connection, *term, input);
  if (!id) return std::unexpected(id.error());
  // The input's own id is not used. Importing the same list twice therefore updates the terms, and
  // of two equal sources in one list the later one overwrites the earlier.
  return write_term(connection, id->value_or(new_uuid_v7_string()), *term, input);
}

// Rows per transaction of an import: one commit (one disk flush) per row
// made a 10,000-row file take many seconds, and one transaction for the
// whole file would keep the session's recorder off the store for as long.
constexpr std::size_t kImportBatch = 500;

}  // namespace

std::expected<GlossaryTerm, StoreError> upsert_glossary_term(Store& store, const GlossaryTermInput& input) {
  auto term = clean(input);
  if (!term) return std::unexpected(term.error());
  // An id that is not in the table yet is not an error: the term is created under it.
  const std::string id = input.id ? *input.id : new_uuid_v7_string();
  // The lock is a temporary that ends with this initialization, so the read below can take it
  // again.
  if (auto written = write_term(*store.lock(), id, *term, input); !written) return std::unexpected(written.error());
  // Read back to return what the input lacks, such as the creation time and the hits of a term
  // that already existed.
  auto stored = glossary_terms_by_ids(store, {id});
  if (!stored) return std::unexpected(stored.error());
  if (stored->empty()) return std::unexpected(StoreError::not_found("glossary term " + id));
  return std::move(stored->back());
}

std::expected<std::uint32_t, StoreError> import_glossary_terms(Store& store, std::span<const GlossaryTermInput> inputs) {
  std::size_t saved = 0;
  // saved runs on across the batches: 1,200 inputs are committed at 500, 1,000 and 1,200. The lock
  // is released after each batch, so other users of the store get their turn.
  while (saved < inputs.size()) {
    auto connection = store.lock();
    // Declared after the connection, so that a rollback in its destructor still happens under the
    // lock.
    auto transaction = Transaction::begin(*connection);
    if (!transaction) return std::unexpected(transaction.error());
    for (const std::size_t end = std::min(inputs.size(), saved + kImportBatch); saved < end; ++saved) {
      // If the input at index 700 has an empty source, the first batch is already committed and
      // the 200 inputs before it in the second are committed before the error is returned.
      auto done = import_one(*connection, inputs[saved]);
      if (done) continue;
      // A failed statement undoes only itself, so the inputs before it stay
      // saved, as they would one by one (an error that ends the transaction
      // itself, such as a full disk, loses this batch).
      if (connection->in_transaction()) (void)transaction->commit();
      return std::unexpected(done.error());
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  }
  return static_cast<std::uint32_t>(saved);
}

std::expected<void, StoreError> delete_glossary_term(Store& store, std::string_view id) {
  auto conn = store.lock();
  auto changed = conn->execute_with_text("DELETE FROM glossary WHERE id = ?1", id);
  if (!changed) return std::unexpected(changed.error());
  // The DELETE itself succeeds for an unknown id, so the number of changed rows is what tells.
  if (*changed == 0) return std::unexpected(StoreError::not_found("glossary term " + std::string(id)));
  return {};
}

std::expected<void, StoreError> record_glossary_hits(Store& store, const std::vector<Segment>& segments) {
  // The keys are views into the segments' hits, which the caller keeps alive during the call.
  // Three hits of one term become a single update by 3.
  std::map<std::string_view, std::int64_t> counts;  // ascending byte order of the ids
  for (const auto& segment : segments) {
    for (const auto& hit : segment.glossary_hits) ++counts[hit.term_id];
  }
  const std::int64_t now = now_unix_ms();
  auto conn = store.lock();
  // All counts change together or not at all, as an early return below rolls back.
  auto transaction = Transaction::begin(*conn);
  if (!transaction) return std::unexpected(transaction.error());
  for (const auto& [id, count] : counts) {
    // Each pass gets the same cached statement, reset when the previous pass ended. An id that is
    // no longer in the glossary changes no row and is not an error.
    auto statement = conn->prepare("UPDATE glossary SET hit_count = hit_count + ?2, last_hit = ?3 WHERE id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind_all(id, count, now);
    if (auto done = statement->run(); !done) return std::unexpected(done.error());
  }
  return transaction->commit();
}

std::vector<GlossaryTerm> select_session_terms(const std::vector<GlossaryTerm>& terms) {
  std::vector<GlossaryTerm> ordered = terms;
  // Oldest first. The id breaks ties, so the result does not depend on the order in which the
  // terms came in.
  std::sort(ordered.begin(), ordered.end(), [](const GlossaryTerm& a, const GlossaryTerm& b) {
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
    return a.id < b.id;
  });
  return ordered;
}

void retain_glossary_entries(std::vector<std::vector<std::string>>& rows) {
  std::erase_if(rows, [](const std::vector<std::string>& row) {
    // Only a row with a single blank field goes, which is what a blank line in a table gives. A
    // row of two empty fields stays, and so does one with no fields, for which front() is not
    // reached.
    return row.size() == 1 && text::trim_unicode(row.front()).empty();
  });
}

}  // namespace velm::store
