// A second start's message on any bytes: no crash, and what reads back
// writes out to a message that reads back the same.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "velm/desktop/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto read = velm::desktop::decode_hand_over(text)) {
    VELM_FUZZ_CHECK(velm::desktop::decode_hand_over(velm::desktop::encode_hand_over(*read)) == read);
  }
  return 0;
}
