#pragma once

// The wire format of the OpenAI realtime translation service: the client
// events the program sends and the server events it understands. Each message
// is one JSON object in one WebSocket text frame.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velm::providers::openai {

enum class NoiseReductionType : std::uint8_t { near_field, far_field };

struct Transcription {
  std::string model;  // speech-recognition model of the input transcript
  friend bool operator==(const Transcription&, const Transcription&) = default;
};

struct NoiseReduction {
  NoiseReductionType type = NoiseReductionType::near_field;
  friend bool operator==(const NoiseReduction&, const NoiseReduction&) = default;
};

struct AudioInput {
  std::optional<Transcription> transcription;
  std::optional<NoiseReduction> noise_reduction;
  friend bool operator==(const AudioInput&, const AudioInput&) = default;
};

struct AudioOutput {
  std::optional<std::string> language;  // code of the language translated into
  friend bool operator==(const AudioOutput&, const AudioOutput&) = default;
};

struct SessionAudio {
  std::optional<AudioInput> input;
  std::optional<AudioOutput> output;
  friend bool operator==(const SessionAudio&, const SessionAudio&) = default;
};

struct SessionConfig {
  SessionAudio audio;
};

// Client events.
struct SessionUpdate {
  SessionConfig session;
};
struct AudioAppend {
  std::string audio;  // standard padded base64 of 16-bit LE mono PCM at 24 kHz
};
struct SessionClose {};
using ClientEvent = std::variant<SessionUpdate, AudioAppend, SessionClose>;

// Records of server events.
struct Session {
  std::string id;  // empty when the service sent none
  std::optional<std::string> model;
  std::optional<double> expires_at;
  std::optional<SessionAudio> audio;
  friend bool operator==(const Session&, const Session&) = default;
};

struct ErrorDetail {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> param;
  std::optional<std::string> event_id;
  friend bool operator==(const ErrorDetail&, const ErrorDetail&) = default;
};

// Server events.
struct Error {
  ErrorDetail error;
};
struct SessionCreated {
  Session session;
};
struct SessionUpdated {
  Session session;
};
struct SessionClosed {};
struct InputTranscriptDelta {
  std::string delta;  // next piece of the transcript, in the spoken language
  std::optional<double> elapsed_ms;
};
struct OutputTranscriptDelta {
  std::string delta;  // next piece of the translation
  std::optional<double> elapsed_ms;
};
struct OutputAudioDelta {
  std::string delta;  // base64 of the next piece of translated speech
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> format;
  std::optional<double> elapsed_ms;
};
struct Unknown {};

using ServerEvent = std::variant<Error, SessionCreated, SessionUpdated, SessionClosed, InputTranscriptDelta,
                                 OutputTranscriptDelta, OutputAudioDelta, Unknown>;

// Why a received text was refused.
struct DecodeError {
  std::string message;
};

// Writes `event` as one compact JSON text: `type` first, then the fields in
// declaration order; absent optional members are left out. Into `out`, which
// is cleared first so that the uplink can reuse its buffer.
void openai_event_json(const ClientEvent& event, std::string& out);
std::string openai_event_json(const ClientEvent& event);

// Decodes the text of one received frame.
std::expected<ServerEvent, DecodeError> parse_server_event(std::string_view text);

}  // namespace velm::providers::openai
