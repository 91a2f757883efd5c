// The settings record reader on any text, as the store reads the stored
// record and the front-end's save command sends it. Settings that read
// write back to a text that reads back the same settings. The overlay
// policy and provider credential readers (command arguments) run too.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "velm/shared-types/json_read.h"
#include "velm/shared-types/settings.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velm::json::parse_strict(text);
  if (!value) return 0;
  if (auto settings = velm::deserialize_settings(*value)) {
    auto back = velm::json::parse_strict(velm::serialize_settings(*settings));
    VELM_FUZZ_CHECK(back.has_value());
    auto reread = velm::deserialize_settings(*back);
    VELM_FUZZ_CHECK(reread && *reread == *settings);
  }
  (void)velm::deserialize_overlay_policy(*value);
  (void)velm::deserialize_provider_credential_input(*value);
  return 0;
}
