#pragma once
// The user's glossary: terms the live translation must respect.

#include <velm/shared-types/language.h>
#include <velm/velm-store/error.h>
#include <velm/velm-store/segment.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velm::store {

class Store;

enum class GlossaryMode : std::uint8_t { translate, keep_original };
enum class GlossaryScope : std::uint8_t { team, personal };
std::string_view glossary_mode_name(GlossaryMode mode);
std::string_view glossary_scope_name(GlossaryScope scope);

struct GlossaryTerm {
  std::string id;
  std::string source;                 // stored trimmed
  std::optional<std::string> target;  // none in mode keep_original
  GlossaryMode mode = GlossaryMode::translate;
  GlossaryScope scope = GlossaryScope::personal;
  Language source_lang = Language::zh;
  Language target_lang = Language::en;
  std::uint32_t hit_count = 0;
  std::optional<std::uint64_t> last_hit_unix_ms;
  std::uint64_t created_at_unix_ms = 0;
  bool operator==(const GlossaryTerm&) const = default;
};

// A listing filter; an absent member does not filter.
struct GlossaryQuery {
  std::optional<std::string> search;  // trimmed, then matched case-insensitively (full Unicode)
  std::optional<GlossaryScope> scope;
  std::optional<Language> source_lang;
  std::optional<Language> target_lang;
};

struct GlossaryTermInput {
  std::optional<std::string> id;  // none: a new term
  std::string source;
  std::optional<std::string> target;
  GlossaryMode mode = GlossaryMode::translate;
  GlossaryScope scope = GlossaryScope::personal;
  Language source_lang = Language::zh;
  Language target_lang = Language::en;
};

// Terms by hit count (descending), then source (ASCII case-insensitive),
// filtered in memory. An unknown stored mode, scope or language fails the
// whole listing.
std::expected<std::vector<GlossaryTerm>, StoreError> list_glossary_terms(Store& store, const GlossaryQuery& query);
std::expected<std::vector<GlossaryTerm>, StoreError> glossary_terms_by_ids(Store& store,
                                                                           const std::set<std::string>& ids);
// Insert or update by id; returns the row as stored afterwards.
std::expected<GlossaryTerm, StoreError> upsert_glossary_term(Store& store, const GlossaryTermInput& input);
// Saves each input by the rules of `upsert_glossary_term`, as an update of the
// term it would collide with on the unique source index (its source up to
// ASCII case, its languages and scope) or else as a new term; an input's own
// id is not used. Later inputs see what earlier ones saved. Returns how many
// were saved; on a failure the inputs before the failing one stay saved and
// the later ones are not looked at.
std::expected<std::uint32_t, StoreError> import_glossary_terms(Store& store, std::span<const GlossaryTermInput> inputs);
std::expected<void, StoreError> delete_glossary_term(Store& store, std::string_view id);
// Adds a finished session's hits to the terms, all or nothing.
std::expected<void, StoreError> record_glossary_hits(Store& store, const std::vector<Segment>& segments);

// Copies ordered oldest first, ties by id.
std::vector<GlossaryTerm> select_session_terms(const std::vector<GlossaryTerm>& terms);
// Drops the rows that are one blank cell (a blank line of a CSV file).
void retain_glossary_entries(std::vector<std::vector<std::string>>& rows);

}  // namespace velm::store
