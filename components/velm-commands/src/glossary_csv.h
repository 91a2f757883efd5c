// The glossary's CSV import: the text split into rows of cells, and each row
// saved as a term of the request's language pair.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velm/velm-store/error.h"
#include "velm/velm-store/glossary.h"

namespace velm::commands {

// Rows of cells: commas separate cells, line feeds rows, carriage returns
// are dropped, double quotes open and close quoted stretches ("" inside one
// is a quote). One leading byte-order mark is dropped: spreadsheets write it,
// and it must not become part of the first source.
std::vector<std::vector<std::string>> split_glossary_csv(std::string_view text);

struct GlossaryImport {
  std::string csv;
  Language source_lang = Language::zh;
  Language target_lang = Language::en;
  store::GlossaryScope scope = store::GlossaryScope::personal;
};

struct ImportResult {
  std::uint32_t imported = 0;  // rows saved, new and updated terms alike
  std::uint32_t skipped = 0;   // always 0: left-out rows are not counted
};

// Saves every row with a source; a row whose source matches an existing
// term (ASCII case aside) of its scope and the pair updates that term.
std::expected<ImportResult, store::StoreError> import_glossary_csv(store::Store& store, const GlossaryImport& request);

}  // namespace velm::commands
