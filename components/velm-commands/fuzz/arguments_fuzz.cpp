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

// The reason of a refusal.
std::string_view check_rejection(const Rejection& rejection, std::string_view key) {
  const std::string prefix = "\"invalid args `" + std::string(key) + "` for command `fuzz_command`: ";
  VELM_FUZZ_CHECK(rejection.json.starts_with(prefix) && rejection.json.ends_with('"'));
  return std::string_view(rejection.json).substr(prefix.size());
}

// A text without a key given twice in any object never has its arguments
// refused for one.
template <class Result>
void check(const Result& result, std::string_view key, bool no_repeats) {
  if (result) return;
  const std::string_view reason = check_rejection(result.error(), key);
  VELM_FUZZ_CHECK(!no_repeats || !reason.starts_with("duplicate field `"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const bool no_repeats = velm::json::parse_strict(text).has_value();
  Call call("fuzz_command", velm::commands::Arguments::from(std::move(text)), "main", nullptr);
  check(call.arg<velm::json::read_bool>("pressed"), "pressed", no_repeats);
  check(call.arg<velm::json::read_u8>("percent"), "percent", no_repeats);
  check(call.arg<velm::json::read_u32>("limit"), "limit", no_repeats);
  check(call.optional_arg<velm::json::read_string>("route"), "route", no_repeats);
  check(call.arg<velm::deserialize_language_pair>("request"), "request", no_repeats);
  check(call.arg<velm::deserialize_settings>("settings"), "settings", no_repeats);
  check(call.arg<velm::commands::deserialize_tray_menu>("request"), "request", no_repeats);
  return 0;
}
