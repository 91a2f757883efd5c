// Fuzz harness of the Qwen server-event reader and the normaliser behind it:
// any text must parse or be refused, and whatever parses must normalise,
// without a crash or a sanitizer report.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qwen/messages.h"
#include "qwen/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velm::providers::qwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = parse_server_event(text);
  if (!event) return 0;
  QwenNormalizer normalizer(velm::Language::en);
  (void)normalizer.normalize(std::move(*event));
  (void)normalizer.finish(std::nullopt, "fuzz");
  return 0;
}
