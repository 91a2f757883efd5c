// The stored recap reader (meetings.recap) on any text: a recap that reads
// writes back to a text that reads back the same recap.
#include <velm/velm-store/recap.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto recap = velm::store::parse_recap(text)) {
    const std::string written = velm::store::write_recap(*recap);
    auto back = velm::store::parse_recap(written);
    VELM_FUZZ_CHECK(back && *back == *recap);
  }
  return 0;
}
