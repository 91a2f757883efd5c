// The OpenAI realtime server-event reader on any received text, with the
// audio decoding the session applies to an audio delta.
#include <cstdint>
#include <string_view>
#include <variant>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace openai = velm::providers::openai;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = openai::parse_server_event(text);
  if (!event) return 0;
  if (const auto* audio = std::get_if<openai::OutputAudioDelta>(&*event)) {
    (void)velm::providers::fuzz::base64_decode(audio->delta);
  }
  return 0;
}
