// Where glossary terms occur in a translation, and which terms a side's
// provider receives.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "stream_records.h"
#include "velm/shared-types/language.h"
#include "velm/shared-types/session_view.h"
#include "velm/velm-store/glossary.h"

namespace velm::engine {

// The hits of `terms` in `text`, ordered by start; offsets count UTF-16
// code units of `text`. Longer keys claim their span first.
std::vector<GlossaryHit> glossary_hits(std::string_view text, std::span<const store::GlossaryTerm> terms);

// The {source, target} pairs of the terms that translate `source_lang` into
// `target_lang`, in session order, cut to `limit` when one is given.
TermPairs side_glossary_terms(const std::vector<store::GlossaryTerm>& terms, Language source_lang,
                              Language target_lang, std::optional<std::size_t> limit);

}  // namespace velm::engine
