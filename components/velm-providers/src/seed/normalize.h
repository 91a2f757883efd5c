#pragma once

// Turns the Seed service's separate streams of events (source subtitle,
// translation subtitle, pieces of synthesized speech) into the engine's
// events: one item per sentence with a stable id, whole texts marked partial
// or final, speech tagged with its item, and one end of the session.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seed/audio.h"
#include "seed/wire.h"
#include "velm/shared-types/language.h"
#include "velm/velm-providers/events.h"

namespace velm::providers::seed {

// Sorts a status code and message of the service; never fails.
ProviderError classify_seed_error(std::uint32_t status, std::string_view message);

class SeedNormalizer {
 public:
  // `speak`: the session asked for speech, so translations wait for their
  // voice. `default_source`: the request's source language, none when the
  // service detects it.
  SeedNormalizer(bool speak, std::optional<Language> default_source)
      : speak_(speak), default_source_(default_source) {}

  // The events of one response, in order; nothing once finished.
  std::vector<ProviderEvent> normalize(const TranslateResponse& response);
  // Ends the session once: every item closed, then Failed (with an error)
  // and Closed. Later calls give nothing.
  std::vector<ProviderEvent> finish(std::optional<ProviderError> error, std::string_view reason);
  bool finished() const { return finished_; }

  static constexpr std::size_t kKeptItems = 64;   // closed items kept for late pieces
  static constexpr std::size_t kVoiceQueue = 64;  // items waiting for speech

  std::size_t item_count() const { return items_.size(); }
  SpeechConverter::Format speech_format() const { return speech_.format(); }

 private:
  struct Item {
    std::uint64_t number = 0;  // the id is "seed-<number>"
    std::string source;
    std::string translation;
    std::optional<std::string> speaker;
    bool source_started = false;
    bool source_ended = false;
    bool translation_claimed = false;
    bool translation_ended = false;
    bool emitted = false;
    bool closed = false;
    std::optional<Language> language;
  };
  using Out = std::vector<ProviderEvent>;

  Item* find(std::optional<std::uint64_t> number);
  Item& new_item(const TranslateResponse& response);
  Item& source_item(const TranslateResponse& response);
  Item& claim_for_translation(const TranslateResponse& response);
  Item& translation_item(const TranslateResponse& response);
  void source_update(Item& item, bool is_final, Out& out);
  void translation_update(Item& item, bool is_final, Out& out);
  void close(Item& item, Out& out);
  void dispatch(const TranslateResponse& response, Out& out);
  void source_end(const TranslateResponse& response, Out& out);
  void translation_end(const TranslateResponse& response, Out& out);
  void speech(std::string_view data, Out& out);
  void finish_into(std::optional<ProviderError> error, std::string_view reason, Out& out);
  void prune();

  std::deque<Item> items_;
  std::deque<std::uint64_t> voice_queue_;
  std::optional<std::uint64_t> current_source_;
  std::optional<std::uint64_t> current_translation_;
  std::optional<std::uint64_t> current_voice_;
  SpeechConverter speech_;
  std::uint64_t counter_ = 0;
  bool speak_ = false;
  bool finished_ = false;
  std::optional<Language> default_source_;
};

// "seed-<number>".
std::string seed_item_id(std::uint64_t number);

}  // namespace velm::providers::seed
