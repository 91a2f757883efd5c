// The stored AI summary document (meetings.summary) on any text, through
// everything the meeting page and the recap build from it. Writing the
// document is stable: what it writes reads back and writes the same.
#include <velm/shared-types/json_read.h>
#include <velm/velm-store/summary.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velm::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = velm::json::parse(text);
  if (!document) return 0;
  const SpeakerNames names = {{"s1", "Anna"}, {"me", "Me"}};
  std::map<std::uint32_t, std::uint64_t> start_times;
  for (std::uint32_t seq : collect_summary_lines(*document)) start_times.emplace(seq, seq * 1000ull);
  const MeetingRecap recap = build_recap(*document, "Me", names, nullptr);
  (void)build_ai_summary(*document, names, start_times, &recap);
  (void)build_recap(*document, "我", names, &recap);

  const std::string written = write_summary_document(*document);
  auto back = velm::json::parse(written);
  VELM_FUZZ_CHECK(back.has_value());
  VELM_FUZZ_CHECK(write_summary_document(*back) == written);
  return 0;
}
