// The accelerator text a page sends with a tray entry: any text gives keys
// or none without crashing, a logo-key combination never shows, and a shown
// combination ends in exactly one key after its modifiers.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "velm/desktop/tray/sni_tray.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto shown = velm::desktop::tray::tray_accelerator_text(text);
  const auto keys = velm::desktop::tray::shortcut_keys(text);
  if (!shown) VELM_FUZZ_CHECK(keys.empty());
  if (shown) VELM_FUZZ_CHECK(*shown == text);
  if (keys.empty()) return 0;
  VELM_FUZZ_CHECK(keys.size() <= 4);
  const auto modifier = [](const std::string& k) { return k == "Control" || k == "Alt" || k == "Shift"; };
  VELM_FUZZ_CHECK(std::all_of(keys.begin(), keys.end() - 1, modifier));
  VELM_FUZZ_CHECK(!keys.back().empty());
  return 0;
}
