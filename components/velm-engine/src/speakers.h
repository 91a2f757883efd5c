// Speaker labels for the "them" side: a thread per session ("speaker-labels")
// resamples the side's audio to 16 kHz, feeds the speaker labeler, keeps the
// span of each recent provider item and writes into each item's segment the
// speaker ("v1", "v2", ...) heard most inside that span.
//
// The session owns the thread through `SpeakerLabels` and joins it at the
// stop, after the stream tasks have ended (their senders gone, the thread
// drains its queue and ends): labels decided until then reach the table's
// closed list and the recorder, and nothing is emitted after the join.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_records.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-audio/resampler.h"
#include "velm/velm-speaker/labeler.h"

namespace velm::engine {

// How long the stop waits for the thread to drain before it goes on without it.
inline constexpr std::chrono::milliseconds kSpeakerLabelsJoinBound{2000};
inline constexpr std::size_t kMaxTrackedItems = 300;
inline constexpr std::size_t kMaxPendingSpeakers = 100;

// "v" and the speaker number plus one.
std::string speaker_text(std::uint32_t speaker);

// A recent provider item, on the thread's 16 kHz clock.
struct TrackedItem {
  std::string item_key;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;     // once the provider reports it; never cleared
  std::optional<std::uint32_t> label;   // last speaker decided
};

using LabelChanges = std::vector<std::pair<std::string, std::uint32_t>>;  // (item key, speaker)

// Decides each item's speaker (most labelled speech inside its span; equal
// totals: the lower number) and returns the items whose speaker changed,
// oldest first. An item's span ends at its end, else at the next item's
// start, else at `total`.
LabelChanges relabel_items(std::deque<TrackedItem>& items, std::span<const speaker::LabelledPiece> history,
                           std::uint64_t total);

// The thread's clock and items: maps provider times onto the labeler's
// samples and decides labels. Owned by the thread; no locks.
class SpeakerTracker {
 public:
  SpeakerTracker(speaker::SpeakerLabeler labeler, audio::Resampler resampler);

  // A block of 48 kHz audio as sent to the provider; a block that fails to
  // resample is lost for labelling (and shifts later positions).
  std::expected<LabelChanges, audio::AudioError> on_audio(std::span<const float> samples);
  // A new provider connection: its times count from here.
  void on_origin_reset() { origin_ = total_; }
  LabelChanges on_item_timing(const label_msg::ItemTiming& timing);

  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] const std::deque<TrackedItem>& items() const { return items_; }
  [[nodiscard]] const speaker::SpeakerLabeler& labeler() const { return labeler_; }

 private:
  speaker::SpeakerLabeler labeler_;
  audio::Resampler resampler_;
  std::vector<float> resampled_;   // reused output buffer
  std::uint64_t total_ = 0;        // 16 kHz samples produced so far
  std::uint64_t origin_ = 0;       // total at the last connection start
  std::deque<TrackedItem> items_;  // oldest first
};

// What the thread and its owner share: the thread's end, and the switch
// that silences it.
struct SpeakerLabelsGate;

// The running thread of one session and its link for the "them" stream.
class SpeakerLabels {
 public:
  SpeakerLabels(SpeakerLabels&&) noexcept;
  SpeakerLabels& operator=(SpeakerLabels&&) noexcept;
  // Not joined: the thread is silenced and left to end on its own.
  ~SpeakerLabels();

  // The "them" stream context's link (a copy of the sender).
  [[nodiscard]] SpeakerLabelLink link() const;

  // Drops this handle's sender, then waits up to `bound` for the thread to
  // drain its queue and end. True when it ended; otherwise it is silenced
  // (it writes and emits nothing more) and left to end on its own.
  bool join(std::chrono::milliseconds bound);

 private:
  friend std::optional<SpeakerLabels> start_speaker_labels(const std::filesystem::path&, SharedSegments,
                                                           std::shared_ptr<EngineSink>, LabelerOpener);
  SpeakerLabels(SpeakerLabelLink link, std::thread thread, std::shared_ptr<SpeakerLabelsGate> gate);
  void release();

  std::optional<SpeakerLabelLink> link_;
  std::thread thread_;
  std::shared_ptr<SpeakerLabelsGate> gate_;
};

// Starts the "speaker-labels" thread for `model`. None when the thread
// cannot be started (logged); the session then runs without labels.
std::optional<SpeakerLabels> start_speaker_labels(const std::filesystem::path& model, SharedSegments segments,
                                                  std::shared_ptr<EngineSink> sink,
                                                  LabelerOpener open = speaker::SpeakerLabeler::open);

}  // namespace velm::engine
