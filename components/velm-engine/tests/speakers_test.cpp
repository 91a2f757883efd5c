/*
 * Checks how speaker labels, decided on a thread of their own from audio and item timings, reach
 * the segment table, the recorder and the UI sink. Session ties these together: a test creates
 * segments, starts the thread with an opener, sends messages over the link and calls stop().
 * Joining the thread comes before the results are read, since until then labels may still be on
 * their way. The last tests need no thread and drive SpeakerTracker and relabel_items directly,
 * with positions counted in samples at 16 kHz.
 */
#include "speakers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "fake_extractor.h"
#include "live_segments.h"
#include "velm/velm-runtime/channel.h"
#include "velm/velm-runtime/clock.h"

namespace velm::engine {
namespace {

using speaker::testing::FakeExtractor;
using namespace std::chrono_literals;

constexpr Language kTarget = Language::en;

// 48 kHz blocks as the pump sends them; the fake extractor tells voices by level.
constexpr float kVoiceA = 0.1f;
constexpr float kVoiceB = 0.3f;
// The level is constant and the length is cut to whole samples: 0.5 s gives 24,000 values.
std::vector<float> audio(double seconds, float level) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 48'000), level);
}

// The keys 10 and 30 are a hundred times kVoiceA and kVoiceB. The vectors are at right angles, so
// the two voices cannot be taken for one speaker.
FakeExtractor::Voices two_voices() {
  return {{10, std::vector<float>{1, 0, 0}}, {30, std::vector<float>{0, 1, 0}}};
}

// The label thread emits while the test thread may read, so both sides take the mutex.
class RecordingSink final : public EngineSink {
 public:
  void emit(EngineEvent event) override {
    std::lock_guard lock(mutex_);
    // Events of other kinds are dropped, so an empty list means that no segment event came, not
    // that no event came.
    if (auto* segment = std::get_if<store::Segment>(&event)) segments_.push_back(*segment);
  }
  // Returns a copy, so the caller can walk through it without holding the lock.
  std::vector<store::Segment> segments() const {
    std::lock_guard lock(mutex_);
    return segments_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<store::Segment> segments_;
};

// A missing segment and a segment without a speaker both give nullopt, so this result alone does
// not show that the segment exists.
std::optional<std::string> speaker_id(const std::optional<store::Segment>& s) {
  if (!s || !s->speaker) return std::nullopt;
  return s->speaker->id;
}

// The link is declared after labels and is therefore destroyed first: the stream side's sender
// goes before the handle of the thread that reads from it.
struct Session {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  SharedSegments segments = std::make_shared<Guarded<LiveSegments>>(clock, std::vector<store::GlossaryTerm>{});
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  runtime::Receiver<store::Segment> recorded;
  std::optional<SpeakerLabels> labels;
  std::optional<SpeakerLabelLink> link;

  Session() {
    auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
    // The recorder is in place before a test can close a segment, so the close itself is the first
    // entry that recorded_speakers() finds.
    segments->lock()->set_recorder(std::move(tx));
    recorded = std::move(rx);
  }

  void start(LabelerOpener open) {
    labels = start_speaker_labels("voiceprint.onnx", segments, sink, std::move(open));
    ASSERT_TRUE(labels.has_value());
    link = labels->link();
  }
  void start_with(FakeExtractor::Voices voices) {
    // The opener ignores the model path. It holds the voices by value because it may run after
    // start_with has returned. The 3 is the length of the voice vectors.
    start([voices](const std::filesystem::path&) -> std::expected<speaker::SpeakerLabeler, speaker::VoiceprintError> {
      return speaker::SpeakerLabeler(std::make_unique<FakeExtractor>(3, voices));
    });
  }
  // Fails the test if the channel refuses the message. A test whose thread may already be gone
  // must use link->sender itself.
  void send(SpeakerLabelMsg message) { ASSERT_TRUE(link->sender.try_send(std::move(message))); }
  void timing(std::string key, std::uint64_t start_ms, std::optional<std::uint64_t> end_ms) {
    send(label_msg::ItemTiming{std::move(key), start_ms, end_ms});
  }
  // Ends the stream side (its sender goes) and joins the thread.
  bool stop(std::chrono::milliseconds bound = kSpeakerLabelsJoinBound) {
    // The sender has to go before the join, because its end is what tells the thread to finish.
    // After this the link is empty, so a test that needs labels_on copies it beforehand.
    link.reset();
    return labels->join(bound);
  }

  // Creates the segment by giving a new item key its first source text, then looks up the id under
  // the same lock.
  std::string create(const std::string& key) {
    auto t = segments->lock();
    (void)t->update_source_text(StreamSide::them, key, "text", std::nullopt, std::nullopt, kTarget);
    return *t->segment_id_for_item(StreamSide::them, key);
  }
  std::string close(const std::string& key) {
    auto t = segments->lock();
    return t->close_segment(StreamSide::them, key, kTarget).id;
  }
  // Looks in the live record, while closed() looks among the closed copies. A segment that was
  // closed can be in both, and a label has to reach each of them.
  std::optional<store::Segment> live(const std::string& id) {
    auto t = segments->lock();
    const store::Segment* s = t->find_segment(id);
    return s ? std::optional(*s) : std::nullopt;
  }
  std::optional<store::Segment> closed(const std::string& id) {
    auto t = segments->lock();
    const store::Segment* s = t->find_closed(id);
    return s ? std::optional(*s) : std::nullopt;
  }
  // Speaker ids of what reached the recorder (or the UI) for one segment, in order.
  std::vector<std::optional<std::string>> recorded_speakers(const std::string& id) {
    // Reading drains the channel, and entries of other segments are thrown away as well. Call this
    // once per test, after stop().
    std::vector<std::optional<std::string>> out;
    while (auto s = recorded.try_recv()) {
      if (s->id == id) out.push_back(speaker_id(*s));
    }
    return out;
  }
  std::vector<std::string> emitted_speakers(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& s : sink->segments()) {
      // A segment without a speaker shows up as an empty string rather than being left out, so an
      // unwanted emit is still seen.
      if (s.id == id) out.push_back(s.speaker ? s.speaker->id : "");
    }
    return out;
  }
};

// Segment a is closed before the thread starts, so its label must also reach the closed copy and
// the recorder; b stays open. Item a spans 0 to 2 s, all voice A, and item b spans 2.5 to 4.5 s,
// all voice B.
TEST(SpeakerLabels, LabelsReachTheRecordTheClosedCopyTheRecorderAndTheUi) {
  Session s;
  const std::string a = s.create("1:a");
  const std::string b = s.create("1:b");
  s.close("1:a");
  s.start_with(two_voices());

  s.send(label_msg::OriginReset{});
  s.timing("1:a", 0, 2000);
  s.send(label_msg::Audio{audio(2.0, kVoiceA)});
  s.send(label_msg::Audio{audio(0.5, 0.0f)});
  s.timing("1:b", 2500, 4500);
  s.send(label_msg::Audio{audio(2.0, kVoiceB)});
  s.send(label_msg::Audio{audio(0.5, 0.0f)});
  const auto labels_on = s.link->labels_on;
  ASSERT_TRUE(s.stop());
  EXPECT_TRUE(labels_on->load());

  EXPECT_EQ(s.live(a)->speaker, (store::Speaker{"v1", std::nullopt}));
  EXPECT_EQ(s.live(b)->speaker, (store::Speaker{"v2", std::nullopt}));
  EXPECT_EQ(speaker_id(s.closed(a)), "v1");  // what the stop's final flush writes
  EXPECT_EQ(s.recorded_speakers(a), (std::vector<std::optional<std::string>>{std::nullopt, "v1"}));
  // Decided again as more audio came: still v1, so emitted once.
  EXPECT_EQ(s.emitted_speakers(a), std::vector<std::string>{"v1"});
  EXPECT_EQ(s.emitted_speakers(b), std::vector<std::string>{"v2"});
}

// The winner changes with the span. After 2 s of audio only voice A was heard, giving v1. Then 3 s
// of voice B outweigh 1.5 s of A, giving v2. Once the next item ends the span at 2 s, A is alone
// again.
TEST(SpeakerLabels, TheNewestItemFollowsItsGrowingSpanUntilTheNextItemStarts) {
  Session s;
  const std::string x = s.create("1:x");
  s.close("1:x");
  s.start_with(two_voices());
  s.timing("1:x", 0, std::nullopt);  // no end: runs to the newest audio
  s.send(label_msg::Audio{audio(1.5, kVoiceA)});
  s.send(label_msg::Audio{audio(0.5, 0.0f)});
  s.send(label_msg::Audio{audio(3.0, kVoiceB)});
  s.send(label_msg::Audio{audio(0.5, 0.0f)});
  // A later item now bounds x at 2 s: only voice A is inside.
  s.timing("1:y", 2000, std::nullopt);
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(s.emitted_speakers(x), (std::vector<std::string>{"v1", "v2", "v1"}));
  EXPECT_EQ(s.recorded_speakers(x), (std::vector<std::optional<std::string>>{std::nullopt, "v1", "v2", "v1"}));
}

TEST(SpeakerLabels, LabelsOfItemsWithoutASegmentWaitInABoundedPendingList) {
  Session s;
  s.start_with(two_voices());
  // The audio goes in first, so each timing can be labelled as soon as it arrives, and the labels
  // become pending in the order i0 to i100.
  s.send(label_msg::Audio{audio(2.0, kVoiceA)});
  s.send(label_msg::Audio{audio(0.5, 0.0f)});
  for (int i = 0; i <= 100; ++i) s.timing("2:i" + std::to_string(i), 0, 1000);
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(s.segments->lock()->pending_speaker_count(), 1u);  // the 101st cleared the first 100
  // Creating the segment picks up its pending label. Only i100 still has one, and the sink stays
  // empty because the label arrives with the record instead of as an event.
  const std::string last = s.create("2:i100");
  const std::string first = s.create("2:i0");
  EXPECT_EQ(s.live(last)->speaker, (store::Speaker{"v1", std::nullopt}));
  EXPECT_EQ(s.live(first)->speaker, std::nullopt);
  EXPECT_TRUE(s.sink->segments().empty());
}

TEST(SpeakerLabels, AnEvictedRecordGetsNoLabelAnywhere) {
  Session s;
  const std::string old = s.create("1:old");
  s.close("1:old");
  // Exactly kRecentLimit newer segments push the old one out of the live record.
  for (std::size_t i = 0; i < LiveSegments::kRecentLimit; ++i) s.create("1:n" + std::to_string(i));
  ASSERT_EQ(s.live(old), std::nullopt);
  s.start_with(two_voices());
  s.timing("1:old", 0, 2000);
  s.send(label_msg::Audio{audio(2.0, kVoiceA)});
  s.send(label_msg::Audio{audio(0.5, 0.0f)});
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(speaker_id(s.closed(old)), std::nullopt);
  EXPECT_EQ(s.recorded_speakers(old), (std::vector<std::optional<std::string>>{std::nullopt}));  // the close only
  EXPECT_TRUE(s.sink->segments().empty());
  // The key belonged to a segment once, so its label is dropped and not kept as pending for a
  // segment still to come.
  EXPECT_EQ(s.segments->lock()->pending_speaker_count(), 0u);
}

TEST(SpeakerLabels, AModelThatCannotBeOpenedLeavesLabelsOff) {
  Session s;
  // start() gets its handle even though the model cannot be opened. The failure shows only in
  // labels_on, which stays false, and the join still succeeds.
  s.start(speaker::SpeakerLabeler::open);  // "voiceprint.onnx" does not exist here
  const auto labels_on = s.link->labels_on;
  // The thread may already have ended; the pump's sends then go nowhere.
  (void)s.link->sender.try_send(label_msg::ItemTiming{"1:a", 0, 1000});
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(labels_on->load());
}

TEST(SpeakerLabels, AThreadThatMissesTheJoinBoundWritesAndEmitsNothingMore) {
  Session s;
  const std::string a = s.create("1:a");
  std::mutex mutex;
  std::condition_variable cv;
  bool embedding = false;
  bool release = false;
  std::promise<void> destroyed;
  auto gone = destroyed.get_future();
  s.start([&](const std::filesystem::path&) -> std::expected<speaker::SpeakerLabeler, speaker::VoiceprintError> {
    // Holds the label thread inside the extractor until release is set, after telling the test
    // that it got there.
    auto hold = [&] {
      std::unique_lock lock(mutex);
      embedding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
    return speaker::SpeakerLabeler(
        std::make_unique<FakeExtractor>(3, two_voices(), hold, [&] { destroyed.set_value(); }));
  });
  s.timing("1:a", 0, 2000);
  s.send(label_msg::Audio{audio(2.0, kVoiceA)});
  s.send(label_msg::Audio{audio(0.5, 0.0f)});
  {
    // Without this wait the join could time out merely because the thread was slow to start, and
    // the test would not cover a label in progress.
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return embedding; });
  }
  EXPECT_FALSE(s.stop(50ms));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The checks below prove something only once the thread is through with its work. The thread
  // also uses this test's local variables by reference, so they must outlive it.
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);  // the thread has let go of its labeler
  EXPECT_TRUE(s.sink->segments().empty());
  EXPECT_EQ(s.live(a)->speaker, std::nullopt);
  EXPECT_EQ(s.segments->lock()->pending_speaker_count(), 0u);
}

// The tracker on its own: the clock and the item queue.
speaker::SpeakerLabeler fake_labeler() {
  return speaker::SpeakerLabeler(std::make_unique<FakeExtractor>(3, two_voices()));
}

// One millisecond is 16 samples on the labeler's clock. The 5 s before the reset put the origin at
// 80,000, so 1000 ms maps to 96,000, 1100 ms to 97,600 and 1500 ms to 104,000.
TEST(SpeakerTracker, MapsProviderTimesOntoTheLabelerClock) {
  SpeakerTracker t(fake_labeler(), *audio::resampler_new(48'000, 16'000));
  ASSERT_TRUE(t.on_audio(audio(5.0, 0.0f)).has_value());
  EXPECT_EQ(t.total(), 80'000u);
  t.on_origin_reset();
  (void)t.on_item_timing({"2:a", 1000, std::nullopt});
  ASSERT_EQ(t.items().size(), 1u);
  EXPECT_EQ(t.items().back().start, 96'000u);
  EXPECT_EQ(t.items().back().end, std::nullopt);

  (void)t.on_item_timing({"2:a", 1000, 1500});
  (void)t.on_item_timing({"2:a", 1100, std::nullopt});  // a later timing without an end keeps it
  ASSERT_EQ(t.items().size(), 1u);
  EXPECT_EQ(t.items().back().start, 97'600u);
  EXPECT_EQ(t.items().back().end, 104'000u);
}

// The 301st item pushes out the oldest, 1:0, so the queue runs from 1:1 to 1:300.
TEST(SpeakerTracker, KeepsTheNewest300Items) {
  SpeakerTracker t(fake_labeler(), *audio::resampler_new(48'000, 16'000));
  for (int i = 0; i < 301; ++i) (void)t.on_item_timing({"1:" + std::to_string(i), static_cast<std::uint64_t>(i), std::nullopt});
  ASSERT_EQ(t.items().size(), kMaxTrackedItems);
  EXPECT_EQ(t.items().front().item_key, "1:1");
  EXPECT_EQ(t.items().back().item_key, "1:300");
}

TEST(RelabelItems, TheSpeakerWithMostSpeechInTheSpanWins) {
  // Speaker 0 talks from 0 to 1 s and from 3 to 4 s, speaker 1 from 1 to 3 s. An item from 10,000
  // to 40,000 thus holds 6,000 samples of speaker 0 and 24,000 of speaker 1.
  const std::vector<speaker::LabelledPiece> history = {
      {{}, 0, 16'000, 1.0f, 0, true},
      {{}, 16'000, 48'000, 2.0f, 1, true},
      {{}, 48'000, 64'000, 1.0f, 0, true},
  };
  struct Case {
    const char* name;
    std::deque<TrackedItem> items;
    std::uint64_t total;
    // Lists only the items whose label changed, so an empty list means that nothing is to be
    // written.
    LabelChanges expected;
  };
  const Case cases[] = {
      {"inside one piece", {{"a", 0, 16'000, {}}}, 64'000, {{"a", 0}}},
      {"equal overlap: the lower number", {{"a", 8'000, 24'000, {}}}, 64'000, {{"a", 0}}},
      {"more of speaker 1", {{"a", 10'000, 40'000, {}}}, 64'000, {{"a", 1}}},
      {"an end below the start is raised to it", {{"a", 20'000, 10'000, {}}}, 64'000, {{"a", 1}}},
      {"no piece in the span: unchanged", {{"a", 70'000, std::nullopt, {}}}, 80'000, {}},
      {"no end: up to the next item", {{"a", 0, std::nullopt, {}}, {"b", 16'000, 64'000, {}}}, 64'000,
       {{"a", 0}, {"b", 1}}},
      {"no end and no next item: up to total", {{"a", 40'000, std::nullopt, {}}}, 64'000, {{"a", 0}}},
      {"the same winner again: not reported", {{"a", 0, 16'000, 0u}}, 64'000, {}},
      {"a changed winner replaces the label", {{"a", 0, 16'000, 1u}}, 64'000, {{"a", 0}}},
  };
  for (const Case& c : cases) {
    // relabel_items stores the winners in the items it is given, and the cases are const, so it
    // works on a copy.
    auto items = c.items;
    EXPECT_EQ(relabel_items(items, history, c.total), c.expected) << c.name;
  }
  // The text counts from 1 while the speaker numbers count from 0.
  EXPECT_EQ(speaker_text(0), "v1");
  EXPECT_EQ(speaker_text(11), "v12");
}

}  // namespace
}  // namespace velm::engine
