/*
 * Turns CSV text into glossary terms and saves them with one store call. The import has the text
 * split into rows, drops the blank ones, then builds a term input from each row with a source,
 * reading source, target, mode and scope by column position. The small helpers settle what a
 * missing or unknown cell means, so a short row or an odd word does not stop the import; an error
 * can only come from the store.
 */
#include "glossary_csv.h"

#include <algorithm>
#include <cctype>

#include "ascii.h"
#include "velm/shared-types/text.h"

namespace velm::commands {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An empty line splits into one empty cell. The size test keeps a row such as `,`, which has two.
bool blank_row(const std::vector<std::string>& row) { return row.size() == 1 && text::trim_unicode(row[0]).empty(); }

// A column past the row's end reads as empty. The result is a view, so the row must outlive it.
std::string_view cell(const std::vector<std::string>& row, std::size_t index) {
  return index < row.size() ? text::trim_unicode(row[index]) : std::string_view{};
}

// A keep word wins even when the row has a target. An empty or unknown word follows the target:
// translate with one, keep_original without.
store::GlossaryMode mode_of(std::string_view word, bool has_target) {
  const std::string lower = text::lower_unicode(word);
  if (lower == "keep" || lower == "keeporiginal" || lower == "不翻译") return store::GlossaryMode::keep_original;
  return has_target ? store::GlossaryMode::translate : store::GlossaryMode::keep_original;
}

store::GlossaryScope scope_of(std::string_view word, store::GlossaryScope fallback) {
  const std::string lower = text::lower_unicode(word);
  if (lower == "team" || lower == "团队") return store::GlossaryScope::team;
  if (lower == "personal" || lower == "我的") return store::GlossaryScope::personal;
  return fallback;
}

}  // namespace

std::vector<std::vector<std::string>> split_glossary_csv(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes, commas and line breaks are text: `"a ""b"", c"` is the one cell `a "b", c`.
    if (quoted) {
      if (c != '"') {
        current += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case ',':
        row.push_back(std::move(current));
        current.clear();
        break;
      case '\n':
        row.push_back(std::move(current));
        current.clear();
        rows.push_back(std::move(row));
        row.clear();
        break;
      case '\r':
        break;
      default:
        current += c;
    }
  }
  // The last line needs no line feed. `a,` ends with a pending row, which gives it an empty second
  // cell.
  if (!current.empty() || !row.empty()) {
    row.push_back(std::move(current));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<ImportResult, store::StoreError> import_glossary_csv(store::Store& store, const GlossaryImport& request) {
  std::vector<std::vector<std::string>> rows = split_glossary_csv(request.csv);
  // Blank rows go first, so that row 0 below, the only one tested for a `source` heading, is the
  // first with content.
  std::erase_if(rows, blank_row);
  std::vector<store::GlossaryTermInput> terms;
  terms.reserve(rows.size());
  for (std::size_t number = 0; number < rows.size(); ++number) {
    const std::vector<std::string>& row = rows[number];
    const std::string_view source = cell(row, 0);
    if (source.empty() || (number == 0 && ascii_iequals(source, "source"))) continue;
    store::GlossaryTermInput& input = terms.emplace_back();
    input.source = std::string(source);
    if (const std::string_view target = cell(row, 1); !target.empty()) input.target = std::string(target);
    input.mode = mode_of(cell(row, 2), input.target.has_value());
    input.scope = scope_of(cell(row, 3), request.scope);
    input.source_lang = request.source_lang;
    input.target_lang = request.target_lang;
  }
  auto saved = store::import_glossary_terms(store, terms);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return ImportResult{*saved, 0};
}

}  // namespace velm::commands
