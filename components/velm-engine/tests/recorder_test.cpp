#include "recorder.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "velm/shared-types/log.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-store/meetings.h"

namespace velm::engine {
namespace {

store::Segment segment(std::string id, std::string text) {
  store::Segment s;
  s.id = std::move(id);
  s.stream = StreamSide::them;
  s.target_text = std::move(text);
  s.stability = Stability::final;
  s.end_ms = 100;
  return s;
}

// Counts the alert events that reach the window.
class AlertEvents final : public EngineSink {
 public:
  void emit(EngineEvent event) override {
    std::lock_guard lock(mutex_);
    if (const Alert* alert = std::get_if<Alert>(&event)) raised_.push_back(*alert);
  }
  std::vector<Alert> raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  std::mutex mutex_;
  std::vector<Alert> raised_;
};

// Counts the engine's log lines as they arrive, so that a test can wait for them.
class LineCount final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Whether `count` lines have arrived within `limit` (the limit only fails
  // a hung test).
  bool wait_for(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(count_mutex_);
    return arrived_.wait_for(lock, limit, [&] { return count_ >= count; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    std::lock_guard lock(count_mutex_);
    ++count_;
    arrived_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex count_mutex_;  // guards count_
  std::condition_variable arrived_;
  std::size_t count_ = 0;
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    folder = std::filesystem::temp_directory_path() /
             ("velm-recorder-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    auto opened = store::Store::open(folder / "velm.db");
    ASSERT_TRUE(opened) << store::store_error_display(opened.error());
    db = *opened;
    store::LiveMeeting meeting;
    meeting.id = "m1";
    meeting.title = "Zoom 会议";
    meeting.app_name = "Zoom";
    meeting.started_at = 1'700'000'000'000;
    ASSERT_TRUE(store::insert_live_meeting(*db, meeting));
    warnings = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    engine_log = velm::log::logger("velm_engine::engine");
    engine_log->sinks().push_back(warnings);
    engine_log->sinks().push_back(line_count);
  }
  void TearDown() override {
    auto& sinks = engine_log->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), warnings), sinks.end());
    sinks.erase(std::remove(sinks.begin(), sinks.end(), line_count), sinks.end());
    db.reset();
    std::filesystem::remove_all(folder);
  }

  runtime::Async<void> recorder(runtime::Receiver<store::Segment> rx, runtime::CancellationToken stop = {}) {
    return segment_recorder(db, "m1", std::move(rx), std::move(stop), alerts, held);
  }

  // With `full`, the database may not grow past the pages it has: a write
  // that needs one more page fails as on a full disk (SQLITE_FULL).
  void limit_pages(bool full) {
    auto conn = db->lock();
    ASSERT_TRUE(conn->exec(full ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823"));
  }

  std::size_t warning_count() { return warnings->last_raw().size(); }

  std::vector<store::Segment> stored() {
    auto rows = store::load_segments(*db, "m1");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::Segment>{};
  }

  std::filesystem::path folder;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> warnings;
  std::shared_ptr<LineCount> line_count = std::make_shared<LineCount>();
  std::shared_ptr<spdlog::logger> engine_log;
  runtime::Runtime rt;
  std::shared_ptr<AlertEvents> alert_events = std::make_shared<AlertEvents>();
  std::shared_ptr<AlertBoard> alerts =
      std::make_shared<AlertBoard>(alert_events, std::make_shared<runtime::VirtualClock>());
  std::shared_ptr<HeldMeetings> held = std::make_shared<HeldMeetings>(std::nullopt);
};

TEST_F(RecorderTest, WritesEachValueInArrivalOrderUntilTheChannelEnds) {
  auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
  auto first = segment("them-1", "hello");
  auto labelled = first;
  labelled.speaker = store::Speaker{"v1", "v1"};
  auto polished = labelled;
  polished.polished_target = "Hello.";
  polished.glossary_hits = {{"t1", 0, 5}};
  for (const auto& s : {first, segment("me-2", "hi"), labelled, polished}) ASSERT_TRUE(tx.try_send(s));
  { auto last_sender = std::move(tx); }

  rt.block_on(recorder(std::move(rx)));

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], polished);  // one row per segment id, holding its last version
  EXPECT_EQ(rows[1], segment("me-2", "hi"));
  EXPECT_TRUE(warnings->last_raw().empty());
}

// A line the store refuses for what it is (here a trigger) is held, not
// dropped: the user is told once, the later lines are still written, and
// the held line goes in once the store takes it.
TEST_F(RecorderTest, ALineTheStoreRefusesIsHeldWhileTheLaterOnesAreWritten) {
  {
    auto conn = db->lock();
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.segment_id = 'them-2' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
  for (const char* id : {"them-1", "them-2", "them-3"}) ASSERT_TRUE(tx.try_send(segment(id, id)));
  auto task = rt.spawn(recorder(std::move(rx)));
  // them-2 refused, then again before them-3 is written.
  ASSERT_TRUE(line_count->wait_for(2, std::chrono::seconds(60)));
  const auto lines = warnings->last_formatted();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("failed to record segment error="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  EXPECT_EQ(warnings->last_raw()[0].level, spdlog::level::warn);
  const std::vector<Alert> raised = alert_events->raised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].kind, Notice(notice::MeetingHeld{}));

  {
    auto conn = db->lock();
    ASSERT_TRUE(conn->exec("DROP TRIGGER refuse"));
  }
  ASSERT_TRUE(tx.try_send(segment("them-4", "after")));
  { auto last_sender = std::move(tx); }
  EXPECT_EQ(rt.block_on(task.join()).end, runtime::TaskEnd::returned);

  std::vector<std::string> ids;
  for (const store::Segment& s : stored()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"them-1", "them-3", "them-2", "them-4"}));
  EXPECT_TRUE(alerts->list().empty());  // every line is written: the alert went
}

// A full disk refuses every line for a while: the recorder keeps them, in
// their order and at their latest version, and writes them once the store
// takes writes again; the user hears of it once.
TEST_F(RecorderTest, LinesRefusedByAFullDiskAreWrittenInOrderOnceItAcceptsWritesAgain) {
  const std::string long_text(6000, 'x');  // needs pages of its own
  auto first = segment("them-1", long_text);
  auto polished = first;
  polished.polished_target = "polished";
  limit_pages(true);
  auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
  for (const auto& s : {first, segment("me-2", long_text), polished}) ASSERT_TRUE(tx.try_send(s));
  auto task = rt.spawn(recorder(std::move(rx)));
  // One refused write per value: the first line, then the first held line
  // again before each later value.
  ASSERT_TRUE(line_count->wait_for(3, std::chrono::seconds(60)));
  ASSERT_EQ(warning_count(), 3u);
  EXPECT_NE(warnings->last_formatted()[0].find("database or disk is full"), std::string::npos);
  EXPECT_TRUE(stored().empty());

  limit_pages(false);
  ASSERT_TRUE(tx.try_send(segment("them-3", "after")));
  { auto last_sender = std::move(tx); }
  EXPECT_EQ(rt.block_on(task.join()).end, runtime::TaskEnd::returned);

  const auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], polished);
  EXPECT_EQ(rows[1], segment("me-2", long_text));
  EXPECT_EQ(rows[2], segment("them-3", "after"));
  const std::vector<Alert> raised = alert_events->raised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].kind, Notice(notice::MeetingHeld{}));
  EXPECT_EQ(raised[0].severity, AlertSeverity::warning);
  EXPECT_TRUE(alerts->list().empty());  // the lines are written: the alert went
}

TEST_F(RecorderTest, StopWinsOverQueuedValues) {
  auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
  ASSERT_TRUE(tx.try_send(segment("them-1", "queued")));
  runtime::CancellationToken stop;
  stop.cancel();

  rt.block_on(recorder(std::move(rx), stop));

  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(tx.is_closed());  // the recorder let go of its end
}

TEST_F(RecorderTest, EndsWhileIdleOnStopOrWhenTheLastSenderGoes) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "sender dropped");
    auto [tx, rx] = runtime::unbounded_channel<store::Segment>();
    runtime::CancellationToken stop;
    auto task = rt.spawn(recorder(std::move(rx), stop));
    const std::string id = by_stop ? "them-1" : "them-2";
    ASSERT_TRUE(tx.try_send(segment(id, "x")));
    // Once the value is stored the recorder is idle again, waiting.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto written = [&] {
      const auto rows = stored();
      return std::any_of(rows.begin(), rows.end(), [&](const store::Segment& s) { return s.id == id; });
    };
    while (!written() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (by_stop) {
      stop.cancel();
    } else {
      auto last_sender = std::move(tx);
    }
    const auto exit = rt.block_on(task.join());
    EXPECT_EQ(exit.end, runtime::TaskEnd::returned);
  }
  EXPECT_EQ(stored().size(), 2u);
}

}  // namespace
}  // namespace velm::engine
