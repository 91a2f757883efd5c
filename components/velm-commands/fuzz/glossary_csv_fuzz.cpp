// The glossary CSV reader on any text: no crash, and cells hold only what
// the text held (no cell is longer than the text, quotes and commas of
// quoted stretches included).
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "glossary_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rows = velm::commands::split_glossary_csv(text);
  std::size_t bytes = 0;
  for (const auto& row : rows) {
    VELM_FUZZ_CHECK(!row.empty());
    for (const auto& cell : row) bytes += cell.size();
  }
  VELM_FUZZ_CHECK(bytes <= text.size());
  return 0;
}
