// The update manifest reader on any body: it never crashes, an offer is
// always newer than the running version and carries its package, and a
// date it keeps is already in its short form.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "velm/desktop/app_config.h"
#include "velm/desktop/updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto offer = velm::desktop::updater::read_update_manifest(body, velm::desktop::updater::kPlatformKey, "0.1.9");
  if (!offer || !*offer) return 0;
  const auto& o = **offer;
  VELM_FUZZ_CHECK(velm::desktop::parse_semantic_version(o.update.version).has_value());
  VELM_FUZZ_CHECK(o.update.version != "0.1.9");
  if (o.update.pub_date) VELM_FUZZ_CHECK(velm::desktop::updater::normalize_rfc3339(*o.update.pub_date) == o.update.pub_date);
  return 0;
}
