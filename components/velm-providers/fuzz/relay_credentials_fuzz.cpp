// Fuzz harness of the relay-credential reply reader: any body must read as
// credentials with at least one relay endpoint, or be refused with a
// protocol error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "relay/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velm::providers;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto config = relay::parse_relay_credentials(body);
  if (config) {
    VELM_FUZZ_CHECK(!config->endpoints.empty());
  } else {
    VELM_FUZZ_CHECK(config.error().kind == ProviderErrorKind::Protocol);
  }
  return 0;
}
