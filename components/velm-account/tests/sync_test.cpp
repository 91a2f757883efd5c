// The meeting sync against the loopback account backend on the virtual
// clock: what one pass sends, how failures, back-off and summaries are
// handled, and that one bad row or meeting stops nothing else.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cstdlib>
#include <filesystem>

#include "meeting_upload.h"
#include "test_support.h"
#include "velm/shared-types/json_read.h"
#include "velm/velm-account/sync.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/store.h"

namespace velm::account {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::Reply;

// In milliseconds this is 2023-11-14T22:13:20Z, the startedAt that header_json spells out.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Builds a finished line whose texts follow from its id, so a request body can be predicted: "s1"
// at 1000 gives "src s1" and "dst s1" and ends at 1900. The user's own side goes from Chinese to
// English, the other side the opposite way.
store::Segment line(std::string id, StreamSide stream, std::uint64_t start_ms,
                    std::optional<store::Speaker> speaker = std::nullopt) {
  store::Segment s;
  s.id = std::move(id);
  s.stream = stream;
  s.speaker = std::move(speaker);
  s.source_lang = stream == StreamSide::me ? Language::zh : Language::en;
  s.target_lang = stream == StreamSide::me ? Language::en : Language::zh;
  s.source_text = "src " + s.id;
  s.target_text = "dst " + s.id;
  s.stability = Stability::final;
  s.start_ms = start_ms;
  s.end_ms = start_ms + 900;
  return s;
}

// Adds a store on disk and a signed-in user to the account fixture. The sync loop is not started
// by SetUp: a test first puts its rows and replies in place and then calls start_loop(), so that
// the first pass finds them all.
class SyncTest : public AccountTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/velm-sync-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto opened = store::Store::open(dir_ / "velm.db");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    // Signs in as "u1", the owner add_meeting() gives its meetings by default.
    sign_in_fully();
  }
  void TearDown() override {
    std::error_code ec;
    // The store is still open at this point, which POSIX allows for files being removed; the error
    // code keeps a failed clean-up from throwing.
    std::filesystem::remove_all(dir_, ec);
  }

  void start_loop() {
    (void)requests();  // the sign-in's own
    // After settle() the loop is waiting for its first pass, due five virtual seconds later unless
    // a signal comes first.
    rt_->spawn(run_sync_loop(store_, account_, notifier_));
    settle();
  }
  // A meeting of the signed-in user with `lines` lines; ended at its start
  // plus 60 s unless `live`.
  void add_meeting(const std::string& id, std::int64_t started_at, int lines, bool live = false,
                   std::optional<std::string> owner = "u1") {
    store::LiveMeeting meeting{id, "Weekly sync", "Microsoft Teams", started_at, {Language::zh, Language::en},
                               std::move(owner)};
    ASSERT_TRUE(store::insert_live_meeting(*store_, meeting));
    // Even lines belong to the other side and are spoken by "spk-a", odd ones to the user with no
    // speaker set. Line i starts at i seconds, and the ids repeat from meeting to meeting.
    for (int i = 0; i < lines; ++i) {
      auto side = i % 2 == 0 ? StreamSide::them : StreamSide::me;
      auto speaker = side == StreamSide::them ? std::optional(store::Speaker{"spk-a", "Ann"}) : std::nullopt;
      ASSERT_TRUE(store::upsert_segment(*store_, id, line("s" + std::to_string(i), side, 1000u * i, speaker)));
    }
    if (!live) {
      // The meeting is inserted as live and ended afterwards, the way a real one comes about, so
      // its header has changed since it was first written.
      ASSERT_TRUE(store::end_meeting(*store_, id, 60'000, 1, started_at + 60'000));
    }
  }
  void script_meeting(const std::string& id, Reply segments = Reply::json(200, "{}")) {
    backend_.script("PUT", meeting_path(id), Reply::json(200, R"({"summary":null})"));
    backend_.script("POST", meeting_path(id) + "/segments", std::move(segments));
  }
  // Evaluates a query as a single text value, so a comparison comes back as "1" or "0". As a
  // subquery it yields its first row alone, so a query over several meetings needs a WHERE or an
  // aggregate. The connection stays locked until the value is read.
  std::string scalar(const std::string& sql) {
    auto conn = store_->lock();
    auto statement = conn->prepare("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(statement);
    auto row = statement->next();
    EXPECT_TRUE(row && *row);
    return statement->text(0);
  }
  // Writes behind the store's functions, to plant states such as damaged data or a summary already
  // asked for.
  void exec(const std::string& sql) { ASSERT_TRUE(store_->lock()->exec(sql)); }
  // "METHOD path" of every request since the last call, in arrival order.
  std::vector<std::string> requests() {
    std::vector<std::string> seen;
    // Empty strings match any request, and 0 ms means no waiting, so the work must have been run
    // by settle() or an advance before this is called. Each request is taken out of the queue and
    // is not seen by a later call.
    while (auto r = backend_.next_request("", "", 0ms)) {
      // Leaves out the account's own traffic, which is not part of the sync.
      if (r->path() != "/api/v1/auth/app/token" && r->path() != "/api/v1/me") seen.push_back(r->method + " " + r->target);
    }
    return seen;
  }

  std::filesystem::path dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<SyncNotifier> notifier_ = std::make_shared<SyncNotifier>();
  testing::LogCapture sync_log_{"velm_desktop_lib::sync"};
};

// The expected header body, keys in alphabetical order. Without `final` it has no end and a
// duration of 0; with it, the end is 22:14:20, 60,000 ms after the start. The app's name is
// expected in lower case with its space removed.
std::string header_json(bool final, std::string_view speakers) {
  // Taken from the host, so the test passes in any time zone; a host that cannot name its zone
  // must send null.
  const auto zone = local_time_zone_name();
  std::string tz = zone ? "\"" + *zone + "\"" : "null";
  return std::string(R"({"app":"microsoftteams","durationMs":)") + (final ? "60000" : "0") + R"(,"endedAt":)" +
         (final ? R"("2023-11-14T22:14:20Z")" : "null") +
         R"(,"meetingLanguage":"en","myLanguage":"zh","speakers":)" + std::string(speakers) +
         R"(,"startedAt":"2023-11-14T22:13:20Z","timeZone":)" + tz + R"(,"title":"Weekly sync"})";
}

// Pins the order of one pass. The meeting has already ended, yet the first header says it has not:
// the end is sent once the lines are delivered, so the backend never sees a finished meeting with
// lines still to come.
TEST_F(SyncTest, TheFirstPassSendsTheEarlyHeaderTheBatchAndTheFinalHeaderThenNothing) {
  add_meeting("m1", kStart, 3);
  script_meeting("m1");
  start_loop();
  clock_->advance(4s);
  EXPECT_TRUE(requests().empty());
  clock_->advance(1s);

  // The other side's speakers carry their key and name; the user's own lines come under the fixed
  // key "me" with an empty name.
  constexpr std::string_view kSpeakers = R"([{"key":"spk-a","name":"Ann","role":"them"},{"key":"me","name":"","role":"me"}])";
  auto early = backend_.next_request("", "", 0ms);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->method + " " + early->target, "PUT /api/v1/app/meetings/m1");
  EXPECT_EQ(early->body, header_json(false, kSpeakers));
  EXPECT_EQ(early->headers["authorization"], "Bearer t-secret-1");
  auto batch = backend_.next_request("", "", 0ms);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->method + " " + batch->target, "POST /api/v1/app/meetings/m1/segments");
  // The sequence numbers start at 0 in the order the lines were added, and the line without a
  // speaker is sent as "me".
  EXPECT_EQ(batch->body,
            R"({"segments":[)"
            R"({"endMs":900,"original":"src s0","seq":0,"sourceLang":"en","speaker":"spk-a","startMs":0,"targetLang":"zh","translation":"dst s0","ver":1},)"
            R"({"endMs":1900,"original":"src s1","seq":1,"sourceLang":"zh","speaker":"me","startMs":1000,"targetLang":"en","translation":"dst s1","ver":1},)"
            R"({"endMs":2900,"original":"src s2","seq":2,"sourceLang":"en","speaker":"spk-a","startMs":2000,"targetLang":"zh","translation":"dst s2","ver":1}]})");
  auto final_header = backend_.next_request("", "", 0ms);
  ASSERT_TRUE(final_header);
  EXPECT_EQ(final_header->method + " " + final_header->target, "PUT /api/v1/app/meetings/m1");
  EXPECT_EQ(final_header->body, header_json(true, kSpeakers));
  EXPECT_TRUE(requests().empty());
  // Another pass with nothing changed must send nothing at all.
  clock_->advance(5s);
  EXPECT_TRUE(requests().empty());
}

TEST_F(SyncTest, ALostMeetingOnSegmentsSendsTheHeaderAndTheBatchOnceMore) {
  add_meeting("m1", kStart, 1);
  script_meeting("m1", Reply::error(404, "meeting_not_found"));
  // The first batch meets the 404 and the repeat meets this reply, which is why the fifth request,
  // the final header, can follow.
  backend_.script("POST", meeting_path("m1") + "/segments", Reply::json(200, "{}"));
  start_loop();
  clock_->advance(5s);
  EXPECT_EQ(requests(), (std::vector<std::string>{"PUT /api/v1/app/meetings/m1", "POST /api/v1/app/meetings/m1/segments",
                                                  "PUT /api/v1/app/meetings/m1", "POST /api/v1/app/meetings/m1/segments",
                                                  "PUT /api/v1/app/meetings/m1"}));
  EXPECT_EQ(scalar("SELECT header_synced_ver = header_ver FROM meetings"), "1");

  // A second 404 on the repeat is a failure like any other: retried later.
  add_meeting("m2", kStart + 1, 1);
  // No second reply is scripted, so the repeat fails as well. The pass then gives the meeting up
  // after four requests and sends no final header.
  script_meeting("m2", Reply::error(404, ""));
  clock_->advance(5s);
  EXPECT_EQ(requests(), (std::vector<std::string>{"PUT /api/v1/app/meetings/m2", "POST /api/v1/app/meetings/m2/segments",
                                                  "PUT /api/v1/app/meetings/m2", "POST /api/v1/app/meetings/m2/segments"}));
}

TEST_F(SyncTest, AGoneMeetingIsSettledAndNeverContactedAgain) {
  add_meeting("gone", kStart, 2);
  add_meeting("next", kStart + 1, 1);
  // A summary still wanted when the meeting turns out to be deleted has to be dropped too, or it
  // would keep the meeting in the queue.
  exec("UPDATE meetings SET summary_state = 'requested' WHERE id = 'gone'");
  backend_.script("PUT", meeting_path("gone"), Reply::error(410, "meeting_deleted"));
  script_meeting("next");
  start_loop();
  clock_->advance(5s);
  auto seen = requests();
  ASSERT_EQ(seen.front(), "PUT /api/v1/app/meetings/gone");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PUT /api/v1/app/meetings/gone"), 1);
  EXPECT_EQ(seen.back(), "PUT /api/v1/app/meetings/next");  // the pass goes on
  // Joins two columns: the state "none" and the version "2". The header counts as synced although
  // the backend refused it, which is what takes the meeting off the queue.
  EXPECT_EQ(scalar("SELECT summary_state || header_synced_ver FROM meetings WHERE id = 'gone'"), "none2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments WHERE ver > synced_ver"), "0");
  // The interface is told about the deleted meeting, whose summary state changed, as a JSON string
  // with its quotes.
  EXPECT_EQ(shell_->meeting_updates(), std::vector<std::string>{"\"gone\""});
  EXPECT_EQ(sync_log_.count("sync: server refuses this meeting; no longer syncing it"), 1u);
  EXPECT_EQ(sync_log_.count("stop=\"Deleted\""), 1u);

  // New lines put it back in the queue: settled locally, never sent.
  ASSERT_TRUE(store::upsert_segment(*store_, "gone", line("late", StreamSide::me, 9000)));
  clock_->advance(5s);
  EXPECT_TRUE(requests().empty());
  // The late line is marked as synced without being sent; left pending, it would bring the meeting
  // back in each pass.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments WHERE ver > synced_ver"), "0");
  EXPECT_EQ(sync_log_.count("sync: server refuses this meeting"), 1u);
}

TEST_F(SyncTest, FailedPassesBackOffAndHonourTheBackendsDelay) {
  add_meeting("m1", kStart, 0);
  // With no lines in the meeting a pass consists of this one PUT, so the number of requests below
  // equals the number of passes.
  backend_.script("PUT", meeting_path("m1"), Reply::error(503, "busy"));
  start_loop();
  // Passes at 5 s, then 10, 30, 120, 600 and 600 s after the one before.
  for (auto gap : {5s, 10s, 30s, 120s, 600s, 600s}) {
    // Stopping one second short shows that the pass is not early, and the last second that it is
    // not late.
    clock_->advance(gap - 1s);
    EXPECT_TRUE(requests().empty()) << gap.count();
    clock_->advance(1s);
    EXPECT_EQ(requests().size(), 1u) << gap.count();
  }
  // A signal shortly after a failed pass starts none; the wait restarts
  // from the signal.
  clock_->advance(10s);
  notifier_->notify();
  settle();
  EXPECT_TRUE(requests().empty());

  // The backend's delay (capped at an hour) holds against signals; a pass
  // that goes through resets the back-off.
  backend_.script("PUT", meeting_path("m1"),
                  Reply(loopback_http::Response::json(429, "{}").with_header("Retry-After", "7200")));
  // Counted from the signal, which came 10 s after the failure: 599 s bring nothing and the 600th
  // starts the pass. Counted from the failure, it would have started at 590 s.
  clock_->advance(599s);
  EXPECT_TRUE(requests().empty());
  clock_->advance(1s);
  EXPECT_EQ(requests().size(), 1u);
  backend_.script("PUT", meeting_path("m1"), Reply::json(200, R"({"summary":{"state":"running"}})"));
  // The backend asked for 7,200 s and the cap makes it 3,600. The signal at 60 s neither shortens
  // nor restarts that wait: 60 + 3,539 = 3,599 s are still quiet, and one more second starts the
  // pass.
  clock_->advance(60s);
  notifier_->notify();
  settle();
  clock_->advance(3539s);
  EXPECT_TRUE(requests().empty());
  clock_->advance(1s);
  EXPECT_EQ(requests().size(), 1u);
  // The backend's "running" is stored as "pending", the same as a summary that has not been
  // started.
  EXPECT_EQ(scalar("SELECT summary_state FROM meetings"), "pending");
  add_meeting("m2", kStart + 1, 0);
  backend_.script("PUT", meeting_path("m2"), Reply::json(200, "{}"));
  backend_.script("GET", summary_path("m1"), Reply::json(200, R"({"state":"pending"})"));
  notifier_->notify();  // no failures now: a signal starts a pass at once
  settle();
  // The poll and the upload share one pass, the meeting that started earlier going first.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/app/meetings/m1/summary", "PUT /api/v1/app/meetings/m2"}));
}

TEST_F(SyncTest, ARequestedSummaryIsRequestedPolledAndStoredWhenReady) {
  add_meeting("m1", kStart, 0);
  // Marks the header as synced so that the pass has nothing but the summary to deal with, and
  // moves the end to the present because how often a summary is polled depends on the meeting's
  // age.
  exec("UPDATE meetings SET header_synced_ver = header_ver, summary_state = 'requested', ended_at = " +
       std::to_string(clock_->unix_ms()));
  backend_.script("POST", summary_path("m1"), Reply::json(200, R"({"state":"pending"})"));
  backend_.script("GET", summary_path("m1"), Reply::json(200, R"({"state":"running"})"));
  backend_.script("GET", summary_path("m1"),
                  Reply::json(200, R"({"state":"ready","summary":{"title":"Plan","tldr":["ship it"]}})"));
  start_loop();
  // Starts the first pass at once instead of after five seconds, so the two advances below are the
  // second and third passes.
  notifier_->notify();
  settle();
  // Takes the POST out of the queue, which leaves just the two polls for the list checked further
  // down.
  auto request = backend_.next_request("POST", summary_path("m1"), 0ms);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, "{}");
  EXPECT_EQ(scalar("SELECT summary_state FROM meetings"), "pending");
  clock_->advance(5s);  // a recent meeting's pending summary is polled every pass
  EXPECT_EQ(scalar("SELECT summary_state FROM meetings"), "pending");
  clock_->advance(5s);
  EXPECT_EQ(scalar("SELECT summary_state FROM meetings"), "ready");
  EXPECT_NE(scalar("SELECT summary FROM meetings").find("ship it"), std::string::npos);
  // Two updates for three replies: one for the step to pending and one for ready. The "running"
  // answer in between changes nothing, so it is not announced.
  EXPECT_EQ(shell_->meeting_updates(), (std::vector<std::string>{"\"m1\"", "\"m1\""}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/app/meetings/m1/summary",
                                                  "GET /api/v1/app/meetings/m1/summary"}));
  clock_->advance(5s);
  // A summary that is ready is not polled again.
  EXPECT_TRUE(requests().empty());
}

// One unreadable value stops nothing: a meeting whose languages do not read
// is skipped, a line whose data does not read is settled, and the rest syncs.
TEST_F(SyncTest, UnreadableRowsAreSkippedAndEverythingElseSyncs) {
  add_meeting("bad-languages", kStart, 1);
  add_meeting("bad-line", kStart + 1, 3);
  exec("UPDATE meetings SET languages = 'not json' WHERE id = 'bad-languages'");
  // An unclosed brace is not valid JSON; the line before it and the line after it stay readable.
  exec("UPDATE segments SET data = '{' WHERE meeting_id = 'bad-line' AND seq = 1");
  script_meeting("bad-line");
  start_loop();
  clock_->advance(5s);
  auto batch = backend_.next_request("POST", meeting_path("bad-line") + "/segments", 0ms);
  ASSERT_TRUE(batch);
  EXPECT_NE(batch->body.find(R"("seq":0)"), std::string::npos);
  EXPECT_EQ(batch->body.find(R"("seq":1)"), std::string::npos);
  EXPECT_NE(batch->body.find(R"("seq":2)"), std::string::npos);
  // The damaged line counts as synced although it was left out of the batch. Otherwise the meeting
  // would never be finished and its final header, checked next, would never be sent.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments WHERE meeting_id = 'bad-line' AND ver > synced_ver"), "0");
  EXPECT_EQ(scalar("SELECT header_synced_ver = header_ver FROM meetings WHERE id = 'bad-line'"), "1");
  EXPECT_EQ(backend_.request_count("PUT", meeting_path("bad-languages")), 0u);
  clock_->advance(5s);  // skipped again, logged once
  EXPECT_EQ(sync_log_.count("sync: skipped a meeting whose languages do not read"), 1u);
  EXPECT_EQ(sync_log_.count("sync: skipped unreadable segments"), 1u);
}

// Meetings whose only work is a summary poll that is not due take no queue
// place from a newer meeting with data to upload.
TEST_F(SyncTest, PollOnlyMeetingsDoNotStarveUploads) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = "old" + std::to_string(i);
    // These start about 10,000 s before the new meeting, so they come ahead of it when the oldest
    // goes first.
    add_meeting(id, kStart - 10'000'000 + i, 0);
    backend_.script("GET", summary_path(id), Reply::json(200, R"({"state":"pending"})"));
  }
  // Has to run before "new" is added, since it touches each meeting in the table and would mark
  // that one's header as synced.
  exec("UPDATE meetings SET header_synced_ver = header_ver, summary_state = 'pending'");
  add_meeting("new", kStart, 1);
  script_meeting("new");
  start_loop();
  // Each call empties the request queue, so it counts the polls made since the call before.
  auto polls = [this] {
    auto seen = requests();
    return std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.starts_with("GET "); });
  };
  clock_->advance(5s);  // the first pass polls the twenty
  EXPECT_EQ(polls(), 20);
  clock_->advance(5s);
  // By the end of the second pass the new meeting's lines have gone out once; had the waiting
  // polls kept their places, it would still be stuck behind them.
  EXPECT_EQ(backend_.request_count("POST", meeting_path("new") + "/segments"), 1u);
  EXPECT_EQ(polls(), 0);
}

// A refused batch is halved down to single segments: only the one the
// backend refuses on its own is given up; the others are delivered.
TEST_F(SyncTest, ARefusedBatchIsSplitUntilOnlyTheRefusedSegmentIsLeft) {
  add_meeting("m1", kStart, 5);
  backend_.script("PUT", meeting_path("m1"), Reply::json(200, "{}"));
  std::vector<std::string> taken;
  std::mutex taken_mutex;
  // Answers by content instead of from a script: more than one segment is too large, sequence
  // number 3 alone is invalid, and any other single one is accepted and noted. The list is locked
  // because the handler does not run on the test's thread.
  backend_.route("POST", meeting_path("m1") + "/segments", [&](const loopback_http::Request& r) {
    auto body = json::parse(r.body).value().as_object();
    const auto& items = body["segments"].as_array();
    if (items.size() > 1) return loopback_http::Response::json(413, R"({"error":{"code":"too_large"}})");
    if (items[0].as_object().at("seq").as_int64() == 3) return loopback_http::Response::json(400, "{}");
    std::lock_guard lock(taken_mutex);
    taken.push_back(std::to_string(items[0].as_object().at("seq").as_int64()));
    return loopback_http::Response::json(200, "{}");
  });
  start_loop();
  clock_->advance(5s);
  {
    std::lock_guard lock(taken_mutex);
    // Halving keeps the order, so the accepted segments arrive in sequence with just the refused
    // one missing.
    EXPECT_EQ(taken, (std::vector<std::string>{"0", "1", "2", "4"}));
  }
  // The refused segment is settled as well, so it is not offered again in later passes.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments WHERE ver > synced_ver"), "0");
  // Five segments end as five single requests, and splitting them apart takes four refused larger
  // ones: 5 + 4 = 9, wherever the halves are cut.
  EXPECT_EQ(backend_.request_count("POST", meeting_path("m1") + "/segments"), 9u);
  EXPECT_EQ(sync_log_.count("sync: segments rejected"), 1u);
}

// An id must stay a single path segment whatever it holds. A bare slash, question mark or hash
// would change which resource is addressed, and ".." could be resolved to the parent path, so its
// dots are encoded even though dots are normally left alone. Other characters are encoded byte by
// byte from UTF-8, so "é" becomes two escapes.
TEST(MeetingPath, TheIdIsOneEncodedPathSegment) {
  const struct {
    std::string_view id;
    std::string_view path;
  } cases[] = {
      {"0190f3a2-7b1c-7def-8abc-0123456789ab", "/api/v1/app/meetings/0190f3a2-7b1c-7def-8abc-0123456789ab"},
      {"a/b c?d#e", "/api/v1/app/meetings/a%2Fb%20c%3Fd%23e"},
      {"..", "/api/v1/app/meetings/%2E%2E"},
      {"é", "/api/v1/app/meetings/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_path(c.id), c.path);
  // The suffix is added after the id has been encoded, so its own slash stays a separator.
  EXPECT_EQ(summary_path("a/b"), "/api/v1/app/meetings/a%2Fb/summary");
}

}  // namespace
}  // namespace velm::account
