#pragma once

// The records that cross the provider interface: what the engine asks a
// session for, what it sends on the uplink and control channels, and the
// events it gets back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velm/shared-types/language.h"
#include "velm/shared-types/stream_side.h"
#include "velm/velm-providers/provider_error.h"

namespace velm::providers {

struct GlossaryEntry {
  std::string term;                        // source-language term
  std::optional<std::string> translation;  // rendering to use
  friend bool operator==(const GlossaryEntry&, const GlossaryEntry&) = default;
};

// The voice of translated speech.
struct VoiceDefault {};  // the service's own voice
struct VoiceClone {};    // the user's voice, cloned live by the service
struct VoicePreset {     // a named stock voice
  std::string name;
};
using VoiceChoice = std::variant<VoiceDefault, VoiceClone, VoicePreset>;

// Built by the engine's stream task before every connect; copied by the
// provider.
struct SessionRequest {
  std::vector<GlossaryEntry> glossary_terms;  // in the engine's order
  std::optional<std::string> context;         // free-text context
  VoiceChoice voice;
  StreamSide side = StreamSide::them;
  bool speak = false;                // translated speech is wanted
  Language target = Language::en;    // the language to translate into
  std::optional<Language> source;    // none: auto-detect
};

// What the engine must adapt to; the same record on every call.
struct ProviderCapabilities {
  std::optional<std::uint64_t> max_glossary_terms;  // none: takes no glossary
  std::optional<std::chrono::seconds> max_session;  // longest session
  std::uint32_t input_sample_rate = 16000;          // Hz of the uplink PCM
  std::uint32_t output_sample_rate = 24000;         // Hz of Audio events
  bool speech_output = true;
  bool continuous_audio = false;  // the uplink must not have gaps
  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

// One buffer of 16-bit little-endian mono PCM at the input rate.
using UplinkAudio = std::vector<std::uint8_t>;

namespace control {
struct UpdateGlossary {
  std::vector<GlossaryEntry> terms;
};
struct Flush {};  // the user's turn is over
struct Close {};  // end the session in an orderly way
}  // namespace control
using SessionControl = std::variant<control::UpdateGlossary, control::Flush, control::Close>;

namespace event {
struct Started {
  std::optional<std::string> session_id;
  friend bool operator==(const Started&, const Started&) = default;
};
// The whole current transcript of one item, in the spoken language.
struct SourceText {
  std::optional<Language> language;  // as the service detected it
  bool is_final = false;
  std::optional<std::string> speaker;
  std::string item_id;
  std::string text;
  friend bool operator==(const SourceText&, const SourceText&) = default;
};
// The whole current translation of one item.
struct TargetText {
  bool is_final = false;
  std::optional<std::string> speaker;
  std::string item_id;
  std::string text;
  friend bool operator==(const TargetText&, const TargetText&) = default;
};
// Where in the uplink audio an item's speech lies, ms from session start.
struct SpeechSpan {
  std::uint64_t start_ms = 0;
  std::string item_id;
  std::optional<std::uint64_t> end_ms;
  friend bool operator==(const SpeechSpan&, const SpeechSpan&) = default;
};
struct ItemDone {
  std::string item_id;
  friend bool operator==(const ItemDone&, const ItemDone&) = default;
};
// Translated speech: 16-bit little-endian mono PCM at the output rate.
struct Audio {
  std::optional<std::string> item_id;
  std::vector<std::uint8_t> pcm;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct Warning {
  std::string message;
  friend bool operator==(const Warning&, const Warning&) = default;
};
struct Failed {
  ProviderError error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Closed {
  std::string reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace event

using ProviderEvent = std::variant<event::Started, event::SourceText, event::TargetText, event::SpeechSpan,
                                   event::ItemDone, event::Audio, event::Warning, event::Failed, event::Closed>;

}  // namespace velm::providers
