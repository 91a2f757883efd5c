#pragma once

// Turns the Qwen service's loosely coupled item events into the engine's
// events: per item a growing source text and translation that become final,
// speech timing, translated speech, and one ItemDone when the item is over.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qwen/messages.h"
#include "velm/shared-types/language.h"
#include "velm/velm-providers/events.h"

namespace velm::providers::qwen {

// The description of an error record: code (or type, or "error"), then
// ": message" and " (param p)" when present and not empty.
std::string describe_error_info(const ErrorInfo& info);
// Sorts an error record by its keywords; the message is its description.
ProviderError classify_qwen_error(const ErrorInfo& info);

class QwenNormalizer {
 public:
  // Languages written without spaces join translation pieces without one.
  explicit QwenNormalizer(Language target);

  // The events one server event yields, in order; nothing once finished.
  std::vector<ProviderEvent> normalize(ServerEvent event);
  // Ends the session once: ItemDone for every open item that showed text,
  // then Failed (with an error) and Closed.
  std::vector<ProviderEvent> finish(std::optional<ProviderError> error, std::string_view reason);
  bool finished() const { return finished_; }

  // Items are pruned from the front once closed and more than this many.
  static constexpr std::size_t kKeptItems = 64;
  // An item still open with this many after it is closed, so that one item
  // the service never finishes cannot hold every later one in memory.
  static constexpr std::size_t kItemLimit = 256;
  std::size_t item_count() const { return items_.size(); }

 private:
  struct Piece {
    std::string id;
    std::string text;
    bool done = false;
  };
  struct Item {
    std::optional<std::uint64_t> speech_start;
    std::string id;
    std::string source;
    std::vector<Piece> pieces;
    std::optional<std::string> speaker;
    bool source_final = false;
    bool emitted = false;
    bool closed = false;
    std::optional<Language> language;
  };
  using Out = std::vector<ProviderEvent>;

  void dispatch(ServerEvent& event, Out& out);
  Item* find(const std::string& id);
  std::size_t index_of(const Item& item) const;
  Item& source_item(const std::string& id);
  Item& translation_item(const std::string& id);
  Item& push_item(std::string id);
  void link_assistant_item(const std::optional<std::string>& previous, const std::string& assistant, Out& out);
  void finish_translation_piece(const std::string& id, std::optional<std::string> text, Out& out);
  void close_item(Item& item, Out& out);
  void close_if_complete(Item& item, Out& out);
  void source_update(Item& item, bool is_final, Out& out);
  void translation_update(Item& item, Out& out);
  void finish_into(std::optional<ProviderError> error, std::string_view reason, Out& out);
  void prune(Out& out);

  void speech_started(server::SpeechStarted& e, Out& out);
  void speech_stopped(const server::SpeechStopped& e, Out& out);
  void transcription_completed(server::TranscriptionCompleted& e, Out& out);
  void transcription_failed(const server::TranscriptionFailed& e, Out& out);
  void translation_delta(const server::TranslationDelta& e, Out& out);
  void audio_delta(const server::AudioDelta& e, Out& out);
  void response_done(const server::ResponseDone& e, Out& out);
  void error_event(const server::Error& e, Out& out);

  std::deque<Item> items_;
  std::string separator_;
  std::unordered_map<std::string, std::string> source_ids_;       // transcription item -> item
  std::unordered_map<std::string, std::string> translation_ids_;  // output item -> item
  std::uint32_t continuation_counter_ = 0;
  bool finished_ = false;
};

}  // namespace velm::providers::qwen
