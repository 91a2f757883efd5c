#pragma once

// The JSON messages of the Gemini Live bidirectional-streaming socket: the
// two client messages the program writes (set-up and realtime input) and the
// server message it reads. Client messages are written compactly with their
// keys in the order of the records below; an absent optional member is left
// out (only an absent `mimeType` is written as null).

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velm::providers::gemini {

// ------------------------------------------------------------ client side

struct AudioTranscriptionConfig {
  std::vector<std::string> language_codes;  // an empty list is left out
};

struct SessionResumptionConfig {
  std::optional<std::string> handle;  // absent: a new resumable session
};

struct TranslationConfig {
  std::string target_language_code;
  bool echo_target_language = false;
};

struct GenerationConfig {
  std::vector<std::string> response_modalities;
  TranslationConfig translation_config;
};

struct Setup {
  std::string model;
  GenerationConfig generation_config;
  std::optional<AudioTranscriptionConfig> input_audio_transcription;
  std::optional<AudioTranscriptionConfig> output_audio_transcription;
  std::optional<SessionResumptionConfig> session_resumption;
  bool context_window_compression = false;  // requests the sliding window
};

struct Blob {
  std::optional<std::string> mime_type;
  std::string data;  // standard padded base64
};

struct RealtimeInput {
  std::optional<Blob> audio;
  std::optional<bool> audio_stream_end;
};

using ClientMessage = std::variant<Setup, RealtimeInput>;

// The message's JSON text, replacing `out`'s content (its capacity is kept).
void gemini_message_json(const ClientMessage& message, std::string& out);
std::string gemini_message_json(const ClientMessage& message);

// The realtime-input message of one audio chunk ("audio/pcm;rate=16000"),
// with the PCM base64-encoded straight into `out`.
void gemini_audio_chunk_json(std::span<const std::uint8_t> pcm, std::string& out);

// ------------------------------------------------------------ server side

struct Transcription {
  std::string text;
  std::optional<std::string> language_code;
};

struct Part {
  std::optional<Blob> inline_data;
};

struct Content {
  std::vector<Part> parts;
};

struct ServerContent {
  std::optional<Content> model_turn;
  bool turn_complete = false;
  bool generation_complete = false;
  bool interrupted = false;
  std::optional<Transcription> input_transcription;
  std::optional<Transcription> output_transcription;
};

struct GoAway {
  std::optional<std::string> time_left;  // e.g. "30s"
};

struct SessionResumptionUpdate {
  std::optional<std::string> new_handle;
  bool resumable = false;
};

struct ServerMessage {
  bool setup_complete = false;  // the key held any value but null
  std::optional<ServerContent> server_content;
  std::optional<GoAway> go_away;
  std::optional<SessionResumptionUpdate> session_resumption_update;
};

// Reads one server text. Unknown keys are skipped whatever they hold; a key
// given twice, a value of the wrong type or trailing characters make the
// whole message unparseable (the error is the reader's description).
std::expected<ServerMessage, std::string> parse_server_message(std::string_view text);

// "<decimal seconds>s", white space around allowed; none for a negative,
// non-finite, too large or unreadable number.
std::optional<std::chrono::nanoseconds> parse_time_left(std::string_view text);

}  // namespace velm::providers::gemini
