// The readers of the account backend's replies on any bytes: the profile,
// the token exchange, the managed credential, the error body and the
// Retry-After header. Beyond "no crash": a profile read writes into a view
// whose JSON reads back, an error code written into the error form reads
// back the same, and no wait exceeds an hour.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "replies.h"
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/velm-account/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::account;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto info = read_me_json(text)) {
    AccountState state;
    state.account = *info;
    VELM_FUZZ_CHECK(velm::json::parse_strict(account_state_json(state)).has_value());
  }
  (void)read_token_json(text);
  (void)read_managed_credential(text);

  if (auto code = read_api_error_code(text)) {
    std::string body = "{\"error\":{\"code\":";
    velm::json::append_string(body, *code);
    body += "}}";
    VELM_FUZZ_CHECK(read_api_error_code(body) == code);
  }
  if (auto wait = parse_retry_after(text, 1'700'000'000'000)) {
    VELM_FUZZ_CHECK(wait->count() >= 0 && wait->count() <= 3600);
  }
  return 0;
}
