// VELM_LOG on any bytes: no crash; a filter that parses lets through at
// most the levels its most verbose directive names.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "velm/desktop/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto filter = velm::desktop::LogFilter::from_environment(text.c_str());
  const auto verbose = filter.most_verbose();
  for (const char* target : {"velm_engine::engine", "velm_desktop_lib", ""}) {
    for (int level = spdlog::level::trace; level <= spdlog::level::critical; ++level) {
      const auto l = static_cast<spdlog::level::level_enum>(level);
      if (filter.enabled(target, l)) VELM_FUZZ_CHECK(l >= verbose);
    }
  }
  return 0;
}
