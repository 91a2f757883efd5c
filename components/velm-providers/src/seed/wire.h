#pragma once

// The Seed speech-translation messages: one protocol-buffer message per
// binary WebSocket message, TranslateRequest up and TranslateResponse down.
// The codec is our own: the encoder sizes each message exactly before it
// writes, and the decoder refuses what the service never sends (a known
// field with another wire type, broken UTF-8 in a text field), which a
// general protobuf library would let through.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::providers::seed {

// Event numbers of requests.
inline constexpr std::uint32_t kStartSession = 100;
inline constexpr std::uint32_t kEndSession = 102;
inline constexpr std::uint32_t kAudioFrame = 200;
inline constexpr std::uint32_t kUpdateCorpus = 201;

// Event numbers of responses.
inline constexpr std::uint32_t kConnectionFailed = 51;
inline constexpr std::uint32_t kSessionStarted = 150;
inline constexpr std::uint32_t kSessionCanceled = 151;
inline constexpr std::uint32_t kSessionComplete = 152;
inline constexpr std::uint32_t kSessionFailed = 153;
inline constexpr std::uint32_t kUsageReport = 154;
inline constexpr std::uint32_t kIgnoredEvent = 250;
inline constexpr std::uint32_t kVoiceStart = 350;
inline constexpr std::uint32_t kVoiceEnd = 351;
inline constexpr std::uint32_t kVoiceChunk = 352;
inline constexpr std::uint32_t kSourceTextStart = 650;
inline constexpr std::uint32_t kSourceTextDelta = 651;
inline constexpr std::uint32_t kSourceTextEnd = 652;
inline constexpr std::uint32_t kTargetTextStart = 653;
inline constexpr std::uint32_t kTargetTextDelta = 654;
inline constexpr std::uint32_t kTargetTextEnd = 655;

inline constexpr std::uint32_t kStatusOk = 20000000;

// ------------------------------------------------------------ requests

struct AudioSpec {
  std::string format;  // "wav", "pcm"
  std::string codec;   // "raw"
  std::uint32_t rate = 0;
  std::uint32_t bits = 0;
  std::uint32_t channel = 0;
  std::span<const std::uint8_t> binary_data;  // not owned: lives until encoded
};

// The session's glossary.
struct Corpus {
  std::vector<std::string> hot_words;
  // Term to translation; written in this order.
  std::vector<std::pair<std::string, std::string>> term_pairs;
};

struct RequestParams {
  std::string mode;  // "s2s" or "s2t"
  std::string source_language;
  std::string target_language;
  std::string speaker_id;            // empty: not written
  std::uint32_t speech_hint = 0;     // field 5; 0: not written
  bool auto_detect = false;
  std::optional<Corpus> corpus;
};

struct TranslateRequest {
  std::optional<std::string> session_id;  // request_meta; present: written, even empty
  std::uint32_t event = 0;
  std::optional<AudioSpec> source_audio;
  std::optional<AudioSpec> target_audio;
  std::optional<RequestParams> request;
};

// The encoded message, allocated once at its exact length.
std::string seed_encode_request(const TranslateRequest& request);
// The same into `out` (its content replaced), reusing its capacity.
void seed_encode_request(const TranslateRequest& request, std::string& out);

// ------------------------------------------------------------ responses

struct UsageItem {
  std::string unit;
  float quantity = 0;
};

struct UsageReport {
  std::vector<UsageItem> items;
  std::uint64_t duration_ms = 0;
};

struct ResponseMeta {
  std::string session_id;
  std::uint32_t sequence = 0;
  std::uint32_t status_code = 0;
  std::string message;
  std::optional<UsageReport> usage;
};

struct TranslateResponse {
  std::optional<ResponseMeta> response_meta;
  std::uint32_t event = 0;
  std::string data;  // speech bytes of the voice events
  std::string text;  // subtitle text
  std::uint32_t start_time = 0;
  std::uint32_t end_time = 0;
  bool spk_chg = false;
  std::uint32_t muted_duration_ms = 0;
  std::string speaker_id;
  std::optional<std::string> detected_language;  // present even when empty
  std::optional<double> language_confidence;
};

struct SeedDecodeError {
  std::string description;  // the fault, with the message and field it hit
};

std::expected<TranslateResponse, SeedDecodeError> seed_decode_response(std::string_view bytes);
// The same into `out`, whose fields are reset first; its byte and text
// fields keep their capacity, so a reader that reuses one record does not
// allocate per message. On failure `out` holds what was read before the fault.
std::expected<void, SeedDecodeError> seed_decode_response(std::string_view bytes, TranslateResponse& out);

}  // namespace velm::providers::seed
