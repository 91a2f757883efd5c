// The stored line reader (segments.data) and the glossary-hit list reader
// on any text. A line that reads writes back to a text that reads back the
// same line, and writing is stable from then on.
#include <velm/velm-store/segment.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto segment = velm::store::parse_segment(text)) {
    std::string written;
    velm::store::write_segment(written, *segment);
    auto back = velm::store::parse_segment(written);
    VELM_FUZZ_CHECK(back && *back == *segment);
    std::string again;
    velm::store::write_segment(again, *back);
    VELM_FUZZ_CHECK(again == written);
  }
  (void)velm::store::parse_glossary_hits(text);
  return 0;
}
