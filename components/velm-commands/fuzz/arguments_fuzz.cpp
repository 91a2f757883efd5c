// The argument reader of every command on any argument text: it never
// crashes, and every refusal is the argument layer's JSON string naming the
// key and the command.
#include <cstdint>
#include <string>
#include <string_view>

#include "call.h"
#include "fuzz_check.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-commands/tray.h"

namespace {

using velm::commands::Call;
using velm::commands::Rejection;

void check_rejection(const Rejection& rejection, std::string_view key) {
  const std::string prefix = "\"invalid args `" + std::string(key) + "` for command `fuzz_command`: ";
  VELM_FUZZ_CHECK(rejection.json.starts_with(prefix) && rejection.json.ends_with('"'));
}

template <class Result>
void check(const Result& result, std::string_view key) {
  if (!result) check_rejection(result.error(), key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Call call("fuzz_command", velm::commands::Arguments::from(std::move(text)), "main", nullptr);
  check(call.arg<velm::json::read_bool>("pressed"), "pressed");
  check(call.arg<velm::json::read_u8>("percent"), "percent");
  check(call.arg<velm::json::read_u32>("limit"), "limit");
  check(call.optional_arg<velm::json::read_string>("route"), "route");
  check(call.arg<velm::deserialize_language_pair>("request"), "request");
  check(call.arg<velm::deserialize_settings>("settings"), "settings");
  check(call.arg<velm::commands::deserialize_tray_menu>("request"), "request");
  return 0;
}
