// The page bridge's message reader: any text a page can post.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge_message.h"
#include "fuzz_check.h"
#include "velm/shared-types/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::desktop::gtk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = read_bridge_message(text);
  if (!message) {
    VELM_FUZZ_CHECK(!message.error().empty());
    return 0;
  }
  if (const auto* invoke = std::get_if<InvokeMessage>(&*message)) {
    // The dispatcher gets the page's own text of the arguments the message
    // holds.
    VELM_FUZZ_CHECK(!invoke->command.empty());
    auto args = velm::json::parse(invoke->args_json);
    const auto whole = velm::json::parse(text);
    VELM_FUZZ_CHECK(args && whole && whole->is_object());
    const auto* held = whole->as_object().if_contains("args");
    VELM_FUZZ_CHECK(held ? *held == *args : invoke->args_json == "{}");
    VELM_FUZZ_CHECK(!held || text.find(invoke->args_json) != std::string_view::npos);
  } else if (const auto* listen = std::get_if<ListenMessage>(&*message)) {
    // A name the shell keeps is never empty and never longer than the bound.
    VELM_FUZZ_CHECK(!listen->event.empty() && listen->event.size() <= max_event_name);
  } else {
    const auto& window = std::get<WindowMessage>(*message);
    VELM_FUZZ_CHECK(std::isfinite(window.a) && std::isfinite(window.b));
    VELM_FUZZ_CHECK(window_op_command(window.op).starts_with("shell:window."));
  }
  return 0;
}
