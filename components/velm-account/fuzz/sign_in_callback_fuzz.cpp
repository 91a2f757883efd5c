// The sign-in callback's query on any bytes. Beyond "no crash": every value
// read is valid UTF-8 (it travels on in a JSON body), so the JSON writer's
// text of it reads back as the same string.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "deep_link.h"
#include "fuzz_check.h"
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"state", "code", "error"}) {
    auto value = velm::account::query_param(query, key);
    if (!value) continue;
    std::string text;
    velm::json::append_string(text, *value);
    auto back = velm::json::parse_strict(text);
    VELM_FUZZ_CHECK(back && back->is_string() && std::string_view(back->get_string()) == *value);
  }
  return 0;
}
