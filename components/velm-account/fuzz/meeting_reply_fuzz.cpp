// The readers of the backend's meeting replies on any bytes: the summary
// reply and the header reply. Beyond "no crash": a summary reply's state
// written back into the reply form reads back the same, and a header reply
// that holds a summary agrees with that summary read on its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "meeting_upload.h"
#include "velm/shared-types/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::account;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto reply = read_summary_reply(text)) {
    std::string body = "{\"state\":";
    velm::json::append_string(body, reply->state);
    body += "}";
    auto again = read_summary_reply(body);
    VELM_FUZZ_CHECK(again && again->state == reply->state && !again->error && !again->summary);
    auto wrapped = read_header_reply("{\"summary\":" + std::string(text) + "}");
    VELM_FUZZ_CHECK(wrapped && *wrapped == reply->state);
  }
  (void)read_header_reply(text);
  (void)read_any_json(text);
  return 0;
}
