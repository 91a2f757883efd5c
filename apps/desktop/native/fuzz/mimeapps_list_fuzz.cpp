// The user's mimeapps.list on any text: no crash; our default is added at
// most once, and the result already has a handler (nothing more to add).
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "velm/desktop/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto updated = velm::desktop::with_url_scheme_default(text)) {
    VELM_FUZZ_CHECK(updated->size() > text.size());
    VELM_FUZZ_CHECK(!velm::desktop::with_url_scheme_default(*updated).has_value());
  }
  return 0;
}
