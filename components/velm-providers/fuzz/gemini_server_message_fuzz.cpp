// The Gemini Live server-message reader on any received text, with what
// the session reads further from a message: the time left of a go-away and
// the audio of the model's turn.
#include <cstdint>
#include <string_view>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gemini = velm::providers::gemini;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = gemini::parse_server_message(text);
  if (!message) {
    (void)gemini::parse_time_left(text);
    return 0;
  }
  if (message->go_away && message->go_away->time_left) (void)gemini::parse_time_left(*message->go_away->time_left);
  if (message->server_content && message->server_content->model_turn) {
    for (const auto& part : message->server_content->model_turn->parts) {
      if (part.inline_data) (void)velm::providers::fuzz::base64_decode(part.inline_data->data);
    }
  }
  return 0;
}
