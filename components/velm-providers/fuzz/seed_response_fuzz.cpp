// Fuzz harness of the Seed response decoder and the normaliser behind it:
// any bytes must decode or be refused, and whatever decodes must normalise,
// without a crash or a sanitizer report.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "seed/normalize.h"
#include "seed/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velm::providers::seed;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto response = seed_decode_response(bytes);
  if (!response) {
    VELM_FUZZ_CHECK(!response.error().description.empty());
    return 0;
  }
  for (const bool speak : {false, true}) {
    SeedNormalizer normalizer(speak, std::nullopt);
    // Twice: the second pass meets the items and speech state of the first.
    (void)normalizer.normalize(*response);
    (void)normalizer.normalize(*response);
    (void)normalizer.finish(std::nullopt, "fuzz");
    VELM_FUZZ_CHECK(normalizer.finished());
  }
  return 0;
}
