#include "glossary.h"

#include <algorithm>
#include <memory>

#include "velm/shared-types/text.h"

namespace velm::engine {

namespace {

// What a hit looks for in a translation: the required rendering of a
// translate-mode term, or the source wording of a term kept untranslated.
const std::string* search_key(const store::GlossaryTerm& term) {
  switch (term.mode) {
    case store::GlossaryMode::keep_original:
      return &term.source;
    case store::GlossaryMode::translate:
      return term.target ? &*term.target : nullptr;
  }
  return nullptr;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// UTF-16 code units taken by one byte of UTF-8: a lead byte of a character
// above the basic multilingual plane stands for a surrogate pair.
std::uint32_t utf16_units(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x80) return 1;
  if (byte < 0xC0) return 0;
  if (byte < 0xF0) return 1;
  return 2;
}

struct Key {
  std::string text;
  const store::GlossaryTerm* term;
};

struct ByteHit {
  std::size_t start;
  std::size_t end;
  const store::GlossaryTerm* term;
};

}  // namespace

std::vector<GlossaryHit> glossary_hits(std::string_view text, std::span<const store::GlossaryTerm> terms) {
  std::vector<GlossaryHit> hits;
  if (text.empty() || terms.empty()) return hits;

  // Case-insensitive only while byte offsets in the lower-cased text still
  // point into the given text: a mapping that changes the length (such as
  // U+0130) makes the search case-sensitive.
  const std::string lowered = text::lower_unicode(text);
  const bool fold = lowered.size() == text.size();
  const std::string_view searched = fold ? std::string_view(lowered) : text;

  std::vector<Key> keys;
  keys.reserve(terms.size());
  for (const auto& term : terms) {
    const std::string* key = search_key(term);
    if (!key || text::trim_unicode(*key).empty()) continue;
    keys.push_back({fold ? text::lower_unicode(*key) : *key, &term});
  }
  // Longer keys claim their span first; equal lengths keep the term order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.text.size() > b.text.size(); });

  std::vector<ByteHit> accepted;
  for (const auto& key : keys) {
    for (std::size_t at = searched.find(key.text); at != std::string_view::npos;
         at = searched.find(key.text, at + key.text.size())) {
      const std::size_t end = at + key.text.size();
      const bool overlaps = std::any_of(accepted.begin(), accepted.end(),
                                        [&](const ByteHit& hit) { return at < hit.end && hit.start < end; });
      // Lower-casing may keep the total length yet change single characters'
      // lengths, so an offset can fall inside a character of the given text:
      // such a match has no place there and is skipped.
      const bool splits_character = (at < text.size() && continuation_byte(text[at])) ||
                                    (end < text.size() && continuation_byte(text[end]));
      if (!overlaps && !splits_character) accepted.push_back({at, end, key.term});
    }
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const ByteHit& a, const ByteHit& b) { return a.start < b.start; });

  // Accepted ranges never overlap, so sorted by start their ends rise too:
  // one walk over the text converts every offset.
  hits.reserve(accepted.size());
  std::size_t byte = 0;
  std::uint32_t units = 0;
  const auto units_at = [&](std::size_t offset) {
    for (; byte < offset; ++byte) units += utf16_units(text[byte]);
    return units;
  };
  for (const auto& hit : accepted) {
    const std::uint32_t start = units_at(hit.start);
    const std::uint32_t end = units_at(hit.end);
    hits.push_back({hit.term->id, start, end});
  }
  return hits;
}

TermPairs side_glossary_terms(const std::vector<store::GlossaryTerm>& terms, Language source_lang,
                              Language target_lang, std::optional<std::size_t> limit) {
  TermPairs pairs;
  for (auto& term : store::select_session_terms(terms)) {
    if (limit && pairs.size() >= *limit) break;
    if (term.source_lang != source_lang || term.target_lang != target_lang) continue;
    std::optional<std::string> translation;
    if (term.mode == store::GlossaryMode::translate) translation = std::move(term.target);
    pairs.push_back({std::move(term.source), std::move(translation)});
  }
  return pairs;
}

}  // namespace velm::engine
