// The stored line reader (segments.data) and the glossary-hit list reader
// on any text. A line that reads writes back to a text that reads back the
// same line, and writing is stable from then on. The quick line reader
// reads every written line, and where it reads any text, it reads what the
// full reader reads, even into a line that held other values.
#include <velm/velm-store/segment.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "line_reader.h"

namespace {

// A line with every optional value present, for the quick reader to read over.
velm::store::Segment filled_line() {
  velm::store::Segment s;
  s.id = "held";
  s.speaker = velm::store::Speaker{"spk", "Label"};
  s.source_lang = velm::Language::en;
  s.polished_target = "polished";
  s.end_ms = 9;
  s.glossary_hits = {{"t", 1, 2}};
  return s;
}

}  // namespace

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
    velm::store::Segment quick = filled_line();
    VELM_FUZZ_CHECK(velm::store::read_written_segment(written, quick) && quick == *segment);
  }
  velm::store::Segment quick = filled_line();
  if (velm::store::read_written_segment(text, quick)) {
    auto full = velm::store::parse_segment_document(text);
    VELM_FUZZ_CHECK(full && *full == quick);
  }
  (void)velm::store::parse_glossary_hits(text);
  return 0;
}
