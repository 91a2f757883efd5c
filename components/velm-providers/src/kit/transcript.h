#pragma once

// Cuts the two streamed texts of one speaker side (the transcript and its
// translation, each a sequence of small deltas) into numbered sentences and
// pairs them by number: the n-th source and the n-th target sentence share
// one item id. Sentences are cut on punctuation; text that stops growing is
// cut by timers that the owner runs (it sleeps until `next_deadline`).
//
// The segmenter does no I/O and never waits; every call appends the events
// to send, in order, to the caller's list.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velm/velm-providers/events.h"

namespace velm::providers {

enum class TranscriptSide : std::uint8_t { source, target };

class TranscriptSegmenter {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  explicit TranscriptSegmenter(std::string id_prefix);

  // Appends a delta to one side and cuts what can be cut.
  void push_delta(TranscriptSide side, std::string_view delta, Instant now, std::vector<ProviderEvent>& out);
  // The earliest instant at which `on_deadline` has work; none when idle.
  std::optional<Instant> next_deadline() const;
  // Does the timed work due at `now`.
  void on_deadline(Instant now, std::vector<ProviderEvent>& out);
  // Makes everything final and closes every open item.
  void finish_all(Instant now, std::vector<ProviderEvent>& out);
  // Makes the side's whole current text one final sentence.
  void finalize_side(TranscriptSide side, Instant now, std::vector<ProviderEvent>& out);
  // Closes the items both sides have passed.
  void settle(std::vector<ProviderEvent>& out);

  // Whether `text` ends a sentence: trailing white space and closers are
  // skipped, then the last character must be a terminator.
  static bool ends_with_terminator(std::string_view text);

  // Set by the owner when the service says this side's output is complete.
  void set_turn_complete(TranscriptSide side, bool value) { buffer(side).turn_complete = value; }
  // Set by the owner when the engine's Flush was carried out.
  void set_flushed(bool value) { flushed_ = value; }
  // Copied into every SourceText event.
  void set_source_language(std::optional<Language> language) { source_language_ = language; }

  // "<prefix>-<n>".
  std::string item_id(std::uint64_t number) const;
  // The item id the side's growing text shows under, when it has text.
  std::optional<std::string> growing_item_id(TranscriptSide side) const;

  static constexpr std::chrono::milliseconds kSettleDelay{900};
  static constexpr std::chrono::milliseconds kPauseDelay{2500};
  static constexpr std::chrono::milliseconds kIdleResetDelay{3000};

 private:
  struct SideBuffer {
    std::string text;  // not yet cut into a final sentence, white space kept
    std::deque<std::pair<std::uint64_t, Instant>> finals;  // final, counterpart not yet
    std::optional<Instant> last_update;
    std::uint64_t next_number = 0;
    bool turn_complete = false;
  };

  SideBuffer& buffer(TranscriptSide side) { return side == TranscriptSide::source ? source_ : target_; }
  const SideBuffer& buffer(TranscriptSide side) const {
    return side == TranscriptSide::source ? source_ : target_;
  }
  const SideBuffer& other(TranscriptSide side) const {
    return side == TranscriptSide::source ? target_ : source_;
  }

  void make_final(TranscriptSide side, std::string_view sentence, Instant now, std::vector<ProviderEvent>& out);
  void emit_text(TranscriptSide side, bool is_final, std::uint64_t number, std::string_view text,
                 std::vector<ProviderEvent>& out);
  std::optional<Instant> cut_instant(TranscriptSide side) const;
  std::optional<Instant> catch_up_instant(TranscriptSide side) const;
  bool idle_reset_pending() const;

  std::string id_prefix_;
  SideBuffer source_;
  SideBuffer target_;
  std::optional<Instant> last_activity_;
  std::set<std::uint64_t> open_items_;
  bool flushed_ = false;
  std::optional<Language> source_language_;
};

}  // namespace velm::providers
