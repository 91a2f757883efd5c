/*
 * Runs a worker thread that decides who spoke each transcript item and writes the answer into the
 * shared segment table and out through the sink. Audio and item timings reach it over one channel;
 * both are placed on a single timeline counted in samples at the labeler's rate, where items are
 * matched to the labeler's pieces by overlap. The worker ends once its channel closes, so copies
 * of the link must be gone before `join` can succeed. `join` waits for queued work within a bound,
 * while `release` silences the worker and lets it go.
 */
#include "speakers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <variant>

#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/thread_name.h"

namespace velm::engine {

namespace {

constexpr std::uint32_t kLabelerRate = 16'000;
// Item times come in milliseconds and become sample positions, 16 samples to each: 250 ms is 4,000
// samples.
constexpr std::uint64_t kSamplesPerMs = kLabelerRate / 1000;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = velm::log::logger("velm_engine::speakers");
  return logger;
}

}  // namespace

// The thread's end and its silencing share one mutex: a label is written
// and emitted under it, so once `join` has set `silenced` under it nothing
// more reaches the table or the sink.
struct SpeakerLabelsGate {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;                // the thread has finished
  // Atomic because the worker's message loop also reads it without the mutex.
  std::atomic<bool> silenced{false};  // written under the mutex
};

// Appended, not "v" + text: GCC 12 reports that form as an overlapping copy.
std::string speaker_text(std::uint32_t speaker) {
  std::string text = "v";
  // Speakers count from 0 and their texts from 1, so speaker 0 becomes "v1". Widening first keeps
  // the highest number from wrapping to 0.
  text += std::to_string(std::uint64_t{speaker} + 1);
  return text;
}

// Gives an item the speaker who covers most of its samples and returns just the labels that
// changed. For an item from 0 to 1600, speaker 0 until 600 and speaker 1 after it, speaker 1 wins
// by 1000 to 600. The history must be in time order, since the search and the early loop exit rely
// on it.
LabelChanges relabel_items(std::deque<TrackedItem>& items, std::span<const speaker::LabelledPiece> history,
                           std::uint64_t total) {
  LabelChanges changes;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> overlap;  // (speaker, samples), few speakers
  for (std::size_t i = 0; i < items.size(); ++i) {
    TrackedItem& item = items[i];
    const std::uint64_t from = item.start;
    // An item with no end yet runs to the start of the next one, or to the newest sample if it is
    // the last.
    std::uint64_t to = item.end ? *item.end : (i + 1 < items.size() ? items[i + 1].start : total);
    // The next item may start earlier than this one, which would turn the range around. An empty
    // range still works: an item from 800 to 800 meets a piece from 0 to 1600 with zero samples
    // and takes its speaker.
    to = std::max(to, from);

    auto piece = std::partition_point(history.begin(), history.end(),
                                      [from](const speaker::LabelledPiece& p) { return p.end <= from; });
    overlap.clear();
    for (; piece != history.end() && piece->start < to; ++piece) {
      const std::uint64_t lo = std::max(from, piece->start);
      const std::uint64_t hi = std::min(to, piece->end);
      const std::uint64_t samples = hi > lo ? hi - lo : 0;
      auto slot = std::find_if(overlap.begin(), overlap.end(), [&](const auto& o) { return o.first == piece->speaker; });
      if (slot == overlap.end()) {
        overlap.emplace_back(piece->speaker, samples);
      } else {
        slot->second += samples;
      }
    }
    // No piece reaches this item, so it keeps the label it had.
    if (overlap.empty()) continue;
    auto winner = overlap.front();
    for (const auto& o : overlap) {
      // A tie goes to the lower speaker number, whatever order the pieces came in.
      if (o.second > winner.second || (o.second == winner.second && o.first < winner.first)) winner = o;
    }
    if (item.label == winner.first) continue;
    item.label = winner.first;
    changes.emplace_back(item.item_key, winner.first);
  }
  return changes;
}

SpeakerTracker::SpeakerTracker(speaker::SpeakerLabeler labeler, audio::Resampler resampler)
    : labeler_(std::move(labeler)), resampler_(std::move(resampler)) {}

std::expected<LabelChanges, audio::AudioError> SpeakerTracker::on_audio(std::span<const float> samples) {
  resampled_.clear();
  if (auto ok = audio::resampler_process(resampler_, samples, resampled_); !ok) return std::unexpected(ok.error());
  total_ += resampled_.size();
  if (labeler_.push_audio(resampled_) == 0) return LabelChanges{};
  // Every tracked item is matched again, not just the newest, so later audio can still change an
  // earlier label.
  return relabel_items(items_, labeler_.history(), total_);
}

LabelChanges SpeakerTracker::on_item_timing(const label_msg::ItemTiming& timing) {
  // Timings count from the current origin: with the origin at sample 32,000, a start of 500 ms
  // lies at 40,000.
  const std::uint64_t start = origin_ + timing.start_ms * kSamplesPerMs;
  const std::optional<std::uint64_t> end =
      timing.end_ms ? std::optional(origin_ + *timing.end_ms * kSamplesPerMs) : std::nullopt;
  const auto known = std::find_if(items_.rbegin(), items_.rend(),
                                  [&](const TrackedItem& item) { return item.item_key == timing.item_key; });
  if (known != items_.rend()) {
    known->start = start;
    // An update without an end must not erase one that is already known.
    if (end) known->end = end;
  } else {
    items_.push_back(TrackedItem{timing.item_key, start, end, std::nullopt});
    while (items_.size() > kMaxTrackedItems) items_.pop_front();
  }
  // The audio for this item may have been labelled before its timing came, so it is matched at
  // once.
  return relabel_items(items_, labeler_.history(), total_);
}

namespace {

// Writes the decided labels into the table (record, closed copy, recorder,
// or the pending list) and emits each changed segment, unless silenced.
void apply_labels(const LabelChanges& changes, SpeakerLabelsGate& gate, Guarded<LiveSegments>& segments,
                  EngineSink& sink) {
  for (const auto& [item_key, number] : changes) {
    const std::string text = speaker_text(number);
    // Taken anew for each label, so silencing can take effect between two labels of one batch.
    std::lock_guard gated(gate.mutex);
    if (gate.silenced.load(std::memory_order_relaxed)) return;
    // Holds a copy, so the sink is called after the table's lock is released, though still under
    // the gate.
    std::optional<store::Segment> changed;
    {
      auto table = segments.lock();
      if (const auto id = table->segment_id_for_item(StreamSide::them, item_key)) {
        store::Segment* segment = table->find_segment(*id);
        if (segment == nullptr || (segment->speaker && segment->speaker->id == text)) continue;
        segment->speaker = store::Speaker{text, std::nullopt};
        changed = *segment;
        // A closed line has its own copy, and that copy is what a stop writes to the store.
        if (store::Segment* closed = table->find_closed(*id)) {
          closed->speaker = store::Speaker{text, std::nullopt};
          table->record(*closed);
        }
      } else {
        // The provider timed the item before its text: the segment takes
        // the label when it is created.
        if (table->pending_speaker_count() >= kMaxPendingSpeakers) table->clear_pending_speakers();
        table->set_pending_speaker(StreamSide::them, item_key, text);
      }
    }
    if (changed) sink.emit(EngineEvent(std::move(*changed)));
  }
}

// The worker owns or shares all it uses, so it can keep running after its handle has detached it.
struct WorkerInputs {
  runtime::Receiver<SpeakerLabelMsg> messages;
  std::filesystem::path model;
  std::shared_ptr<std::atomic<bool>> labels_on;
  SharedSegments segments;
  std::shared_ptr<EngineSink> sink;
  LabelerOpener open;
  std::shared_ptr<SpeakerLabelsGate> gate;
};

void run_labels(WorkerInputs& in) {
  // The model opens on the worker thread, so the start does not wait for it. If it fails, the
  // thread ends and `labels_on` stays false.
  auto labeler = in.open(in.model);
  if (!labeler) {
    velm::log::warn(*log(), "speaker labels off",
                    velm::log::kv("error", speaker::voiceprint_error_display(labeler.error())));
    return;
  }
  auto resampler = audio::resampler_new(48'000, kLabelerRate);
  if (!resampler) {
    velm::log::warn(*log(), "speaker labels off: no resampler");
    return;
  }
  SpeakerTracker tracker(std::move(*labeler), std::move(*resampler));
  in.labels_on->store(true, std::memory_order_relaxed);
  velm::log::info(*log(), "speaker labels on");

  const auto apply = [&in](const LabelChanges& changes) {
    if (!changes.empty()) apply_labels(changes, *in.gate, *in.segments, *in.sink);
  };
  // A closed channel still hands out what is queued before the loop ends; a silenced worker leaves
  // the rest unread.
  while (std::optional<SpeakerLabelMsg> message = in.messages.blocking_recv()) {
    if (in.gate->silenced.load(std::memory_order_relaxed)) break;
    if (auto* audio = std::get_if<label_msg::Audio>(&*message)) {
      auto changes = tracker.on_audio(audio->samples);
      if (!changes) {
        velm::log::warn(*log(), "speaker labels: resample failed",
                        velm::log::kv("error", audio::audio_error_display(changes.error())));
        continue;
      }
      apply(*changes);
    } else if (std::holds_alternative<label_msg::OriginReset>(*message)) {
      tracker.on_origin_reset();
    } else {
      apply(tracker.on_item_timing(std::get<label_msg::ItemTiming>(*message)));
    }
  }
  velm::log::info(*log(), "speaker labels stopped", velm::log::kv("speakers", tracker.labeler().speaker_count()));
}

// Reports its end even when the labeler could not open, so `join` need not wait out its bound.
void speaker_label_worker(WorkerInputs in) {
  set_current_thread_name("speaker-labels");
  run_labels(in);
  // Labeler, extractor and queue are released before the owner hears of the end.
  const std::shared_ptr<SpeakerLabelsGate> gate = std::move(in.gate);
  { WorkerInputs released = std::move(in); }
  std::lock_guard lock(gate->mutex);
  gate->ended = true;
  gate->ended_cv.notify_all();
}

}  // namespace

SpeakerLabels::SpeakerLabels(SpeakerLabelLink link, std::thread thread, std::shared_ptr<SpeakerLabelsGate> gate)
    : link_(std::move(link)), thread_(std::move(thread)), gate_(std::move(gate)) {}

SpeakerLabels::SpeakerLabels(SpeakerLabels&&) noexcept = default;

SpeakerLabels& SpeakerLabels::operator=(SpeakerLabels&& other) noexcept {
  if (this != &other) {
    // The old thread must be let go first: assigning over a joinable `std::thread` terminates the
    // program.
    release();
    link_ = std::move(other.link_);
    thread_ = std::move(other.thread_);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

SpeakerLabels::~SpeakerLabels() { release(); }

void SpeakerLabels::release() {
  link_.reset();
  // A handle that was moved from or joined has no thread, and its gate may be null, so the lock
  // below must not be reached.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->silenced.store(true, std::memory_order_relaxed);
  }
  thread_.detach();
}

// Valid only until `join`, which empties the link.
SpeakerLabelLink SpeakerLabels::link() const { return *link_; }

// Returns false if the worker outlasts the bound; it is then silenced and detached, and may still
// be finishing its work.
bool SpeakerLabels::join(std::chrono::milliseconds bound) {
  link_.reset();
  if (!thread_.joinable()) return true;
  std::unique_lock lock(gate_->mutex);
  // The wait frees the mutex, so the worker can go on writing its last labels meanwhile.
  if (!gate_->ended_cv.wait_for(lock, bound, [this] { return gate_->ended; })) {
    gate_->silenced.store(true, std::memory_order_relaxed);
    lock.unlock();
    thread_.detach();
    velm::log::warn(*log(), "speaker labels did not stop in time", velm::log::kv("bound_ms", bound.count()));
    return false;
  }
  lock.unlock();
  // Setting `ended` is the worker's last step, so this wait is short.
  thread_.join();
  return true;
}

std::optional<SpeakerLabels> start_speaker_labels(const std::filesystem::path& model, SharedSegments segments,
                                                  std::shared_ptr<EngineSink> sink, LabelerOpener open) {
  auto [sender, receiver] = runtime::unbounded_channel<SpeakerLabelMsg>();
  auto labels_on = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<SpeakerLabelsGate>();
  // The flag and the gate are copied, not moved, because the returned handle shares them with the
  // worker.
  WorkerInputs inputs{std::move(receiver), model, labels_on, std::move(segments), std::move(sink), std::move(open), gate};
  try {
    std::thread thread(speaker_label_worker, std::move(inputs));
    return SpeakerLabels(SpeakerLabelLink{std::move(sender), std::move(labels_on)}, std::move(thread), std::move(gate));
  } catch (const std::system_error& e) {
    // A thread that cannot start costs the session its labels, not the session itself.
    velm::log::warn(*log(), "cannot start speaker labels", velm::log::kv("error", std::string_view(e.what())));
    return std::nullopt;
  }
}

}  // namespace velm::engine
