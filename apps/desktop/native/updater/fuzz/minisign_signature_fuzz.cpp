// The minisign signature reader and check on any signature text: no crash,
// and nothing verifies against a key that signed nothing.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "velm/desktop/updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velm::desktop::updater::read_minisign_signature(text);
  const auto key = velm::desktop::updater::read_minisign_public_key(
      "RWQxXuWVYrZCV1cm1j9kTJ+HYemNSdNMORrnKtQvKsL9Ds83HjJm9y3R");
  VELM_FUZZ_CHECK(key.has_value());
  VELM_FUZZ_CHECK(!velm::desktop::updater::verify_minisign(*key, "package", text, "0.2.0"));
  return 0;
}
