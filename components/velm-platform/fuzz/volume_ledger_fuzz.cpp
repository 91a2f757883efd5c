// The meeting-app volume ledger reader on any text: entries that read write
// back to a text that reads back the same entries.
#include <velm/velm-platform/volume_ledger.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entries = velm::platform::read_ledger(text)) {
    const std::string written = velm::platform::write_ledger(*entries, {});
    auto back = velm::platform::read_ledger(written);
    VELM_FUZZ_CHECK(back && *back == *entries);
  }
  return 0;
}
