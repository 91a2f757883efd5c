// The base64 reader of the providers' audio on any text: it accepts only
// canonical text (what the encoder writes for the bytes it decodes to), and
// any bytes encode to a text that decodes back to them.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velm::providers::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base64_decode(text)) {
    std::string canonical;
    base64_encode(*bytes, canonical);
    VELM_FUZZ_CHECK(canonical == text);
  }
  std::string encoded;
  base64_encode(text, encoded);
  auto back = base64_decode(encoded);
  VELM_FUZZ_CHECK(back && *back == text);
  return 0;
}
