#pragma once

// The wire format of DashScope's Qwen live translation: the three client
// events the program sends and the server events it reads, one JSON object
// per WebSocket text message.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velm/velm-providers/provider_error.h"

namespace velm::providers::qwen {

// ------------------------------------------------------------ client side

struct AudioFormat {
  std::string type;  // "opus"
  std::uint32_t sample_rate = 16000;
};

struct TurnDetection {
  std::string type;  // "server_vad" or "speaker_detection"
  float threshold = 0.5f;
};

struct AudioInput {
  std::optional<AudioFormat> format;
  TurnDetection turn_detection;
};

struct VoiceCloneOptions {
  std::string frequency;  // "once" or "always"
};

struct Translation {
  std::string language;
  std::map<std::string, std::string> phrases;  // term -> target; "corpus" left out when empty
};

// Every member is optional and left out when absent.
struct SessionConfig {
  std::optional<std::vector<std::string>> output_modalities;
  std::optional<AudioInput> audio_input;
  std::optional<std::string> voice;
  std::optional<bool> enable_voice_clone;
  std::optional<VoiceCloneOptions> voice_clone_options;
  std::optional<Translation> translation;
};

struct SessionUpdate {
  SessionConfig session;
};
struct InputAudioBufferAppend {
  std::string audio;  // standard base64 of one Ogg page
};
struct SessionFinish {};
using ClientEvent = std::variant<SessionUpdate, InputAudioBufferAppend, SessionFinish>;

// The event's compact JSON text, replacing `out`'s content.
void qwen_event_json(const ClientEvent& event, std::string& out);
std::string qwen_event_json(const ClientEvent& event);

// ------------------------------------------------------------ server side

struct SessionInfo {
  std::optional<std::string> id;
  std::optional<std::string> model;
};

struct ErrorInfo {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> param;
};

struct ItemInfo {
  std::string id;
  std::optional<std::string> role;
};

struct OutputItem {
  std::optional<std::string> id;
};

struct ResponseInfo {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::vector<OutputItem> output;
};

namespace server {
struct SessionCreated {
  SessionInfo session;
};
struct SessionUpdated {
  SessionInfo session;
};
struct SessionFinished {};
struct Error {
  ErrorInfo error;
};
struct SpeechStarted {
  std::optional<std::string> item_id;
  // "speaker_id" as text: a string as sent, a number in decimal; none for
  // any other value.
  std::optional<std::string> speaker_id;
  std::optional<std::uint64_t> audio_start_ms;
};
struct SpeechStopped {
  std::optional<std::string> item_id;
  std::optional<std::uint64_t> audio_end_ms;
};
struct TranscriptionDelta {
  std::string item_id;
  std::string delta;
};
struct TranscriptionCompleted {
  std::string item_id;
  std::string transcript;
  std::optional<std::string> language;
};
struct TranscriptionFailed {
  std::string item_id;
  std::optional<ErrorInfo> error;
};
struct ItemCreated {
  std::optional<std::string> previous_item_id;
  ItemInfo item;
};
struct TranslationDelta {
  std::string item_id;
  std::string delta;
};
struct AudioTranscriptDone {
  std::string item_id;
  std::string transcript;
};
struct TextDone {
  std::string item_id;
  std::string text;
};
struct AudioDelta {
  std::optional<std::string> item_id;
  std::string delta;  // base64 of 16-bit LE PCM at the output rate
};
struct ResponseDone {
  ResponseInfo response;
};
struct Other {};
}  // namespace server

using ServerEvent =
    std::variant<server::SessionCreated, server::SessionUpdated, server::SessionFinished, server::Error,
                 server::SpeechStarted, server::SpeechStopped, server::TranscriptionDelta,
                 server::TranscriptionCompleted, server::TranscriptionFailed, server::ItemCreated,
                 server::TranslationDelta, server::AudioTranscriptDone, server::TextDone, server::AudioDelta,
                 server::ResponseDone, server::Other>;

// Reads one message text; a Protocol error "unparseable <type> event: <why>"
// otherwise (<type> is "unknown" when the text names none).
std::expected<ServerEvent, ProviderError> parse_server_event(std::string_view text);

}  // namespace velm::providers::qwen
