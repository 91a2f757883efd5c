// The stored language pair reader (meetings.languages) on any text: a pair
// that reads writes back to a text that reads back the same pair.
#include <velm/velm-store/meetings.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pair = velm::store::parse_language_pair(text)) {
    auto back = velm::store::parse_language_pair(velm::store::write_language_pair(*pair));
    VELM_FUZZ_CHECK(back && *back == *pair);
  }
  return 0;
}
