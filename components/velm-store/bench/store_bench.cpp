// Store operations against the same SQL run straight through SQLite, in one
// process, on real database files: the per-line upsert on a meeting that
// already holds 10,000 lines, and the meeting list and search over 10,000
// meetings of 100 lines each. Prints the ratio of each pair at the end.

#include <velm/velm-store/meetings.h>
#include <velm/velm-store/segment.h>
#include <velm/velm-store/store.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velm::store {
namespace {

constexpr int kLinesPerMeeting = 10'000;
constexpr int kMeetings = 10'000;
constexpr int kSegmentsPerMeeting = 100;

// The directory is created on the first call and the same path is returned afterwards. mkdtemp
// replaces the X characters in place, so the pattern has to be a writable string.
std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velm-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Unlike assert, this also checks in builds with NDEBUG, so calls with side effects can be passed
// to it directly.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// The line depends only on its two numbers, so both sides of a pair get identical input. Lines
// divisible by 3 are on the me side and have no speaker. For example n = 4 is on the them side
// with speaker spk-0 and runs from 6000 to 7400 ms.
Segment make_line(int meeting_seq, int n) {
  Segment s;
  s.id = "seg-" + std::to_string(meeting_seq) + "-" + std::to_string(n);
  s.stream = n % 3 == 0 ? StreamSide::me : StreamSide::them;
  if (s.stream == StreamSide::them) s.speaker = Speaker{"spk-" + std::to_string(n % 4), std::nullopt};
  s.source_lang = Language::en;
  s.target_lang = Language::zh;
  s.source_text = "we should ship the release candidate on friday after the review " + std::to_string(n);
  s.target_text = "我们应该在评审之后于周五发布候选版本 " + std::to_string(n);
  s.stability = Stability::final;
  s.start_ms = static_cast<std::uint64_t>(n) * 1500;
  s.end_ms = s.start_ms + 1400;
  return s;
}

// Removes a file of the same name first, so each store starts empty. The databases for the raw
// SQLite side are opened here too, which gives both sides the same tables and connection set-up.
std::shared_ptr<Store> open_store(const std::string& name) {
  auto path = bench_dir() / name;
  std::filesystem::remove(path);
  auto store = Store::open(path);
  must(store.has_value(), "open");
  return *store;
}

// Fills with raw SQL in one transaction: setup speed only, not measured.
void bulk_meeting(Store& store, const std::string& id, int index, int lines, const char* recap, const char* summary) {
  auto conn = store.lock();
  auto meeting = conn->prepare(
      "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count, recap, status,"
      " updated_at, summary) VALUES (?1, ?2, ?3, ?4, 3600000, '{\"mine\":\"zh\",\"theirs\":\"en\"}', 3, ?5, 'ended',"
      " ?4, ?6)");
  must(meeting.has_value(), "prepare meeting");
  // Six values suffice for seven bound columns because ?4 fills both started_at and updated_at.
  // Start times are one minute apart, so no two meetings tie in the list order.
  meeting->bind_all(id, "Sprint " + std::to_string(index) + " planning 会议", index % 2 ? "Zoom" : "Teams",
                    std::int64_t{1'700'000'000'000} + index * 60'000, recap ? std::optional<std::string>(recap) : std::nullopt,
                    summary ? std::optional<std::string>(summary) : std::nullopt);
  must(meeting->run().has_value(), "insert meeting");
  std::string data;
  for (int n = 0; n < lines; ++n) {
    data.clear();
    Segment s = make_line(index, n);
    write_segment(data, s);
    // The text is the same on each pass, so Connection::prepare can take the statement from its
    // cache instead of compiling it again.
    auto line = conn->prepare("INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver)"
                              " VALUES (?1, ?2, ?3, ?4, 1, 1)");
    must(line.has_value(), "prepare line");
    line->bind_all(id, std::int64_t{n}, data, s.id);
    must(line->run().has_value(), "insert line");
  }
}

// ---- upsert_segment ------------------------------------------------------

struct UpsertFixture {
  // Two files with the same content, so that writes from one side do not change the table the
  // other side is timed on.
  std::shared_ptr<Store> ours = open_store("upsert-ours.db");
  std::shared_ptr<Store> theirs = open_store("upsert-sqlite.db");
  UpsertFixture() {
    for (Store* store : {ours.get(), theirs.get()}) {
      // The lock lasts only for this statement, which lets bulk_meeting take it again. The
      // transaction belongs to the connection and stays open until COMMIT, sparing a commit per
      // row.
      must(store->lock()->exec("BEGIN").has_value(), "begin");
      bulk_meeting(*store, "m", 0, kLinesPerMeeting, nullptr, nullptr);
      must(store->lock()->exec("COMMIT").has_value(), "commit");
    }
  }
};

// Filled on the first call and then shared by the four upsert benchmarks. They call it before
// their loops, so the fill is not timed.
UpsertFixture& upsert_fixture() {
  static UpsertFixture fixture;
  return fixture;
}

// The statements of one upsert, prepared once, on the raw handle.
struct RawUpsert {
  // Must stay the first member: the initializers below run in declaration order and call
  // prepare(), which reads db.
  sqlite3* db;
  sqlite3_stmt* begin = prepare("BEGIN DEFERRED");
  sqlite3_stmt* lookup = prepare("SELECT seq, data FROM segments WHERE meeting_id = ?1 AND segment_id = ?2");
  sqlite3_stmt* update = prepare("UPDATE segments SET data = ?3, ver = ver + ?4 WHERE meeting_id = ?1 AND seq = ?2");
  sqlite3_stmt* insert = prepare(
      "INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver) VALUES (?1, "
      "(SELECT COALESCE(MAX(seq) + 1, 0) FROM segments WHERE meeting_id = ?1), ?2, ?3, 1, 0)");
  sqlite3_stmt* touch = prepare("UPDATE meetings SET updated_at = ?2 WHERE id = ?1");
  sqlite3_stmt* commit = prepare("COMMIT");

  explicit RawUpsert(sqlite3* handle) : db(handle) {}
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    must(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) == SQLITE_OK, sql);
    return stmt;
  }
  // Accepts a row as well as completion. The reset makes the statement ready to be bound and run
  // again; SQLite refuses new bindings on a statement that has been stepped and not reset.
  static void step(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    must(rc == SQLITE_DONE || rc == SQLITE_ROW, "step");
    sqlite3_reset(stmt);
  }
  // One upsert as its own transaction: look the line up by id, update it if found or insert it
  // otherwise, touch the meeting, commit. SQLITE_STATIC makes SQLite keep the pointers without
  // copying, so id and data must stay unchanged until their statements have been stepped, which
  // holds within this call.
  void run(const std::string& id, const std::string& data) {
    step(begin);
    sqlite3_bind_text(lookup, 1, "m", 1, SQLITE_STATIC);
    sqlite3_bind_text(lookup, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    bool found = sqlite3_step(lookup) == SQLITE_ROW;
    // Column values are gone after the reset, so seq is read before it.
    sqlite3_int64 seq = found ? sqlite3_column_int64(lookup, 0) : 0;
    sqlite3_reset(lookup);
    if (found) {
      sqlite3_bind_text(update, 1, "m", 1, SQLITE_STATIC);
      sqlite3_bind_int64(update, 2, seq);
      sqlite3_bind_text(update, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_int64(update, 4, 1);
      step(update);
    } else {
      sqlite3_bind_text(insert, 1, "m", 1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      step(insert);
    }
    sqlite3_bind_text(touch, 1, "m", 1, SQLITE_STATIC);
    sqlite3_bind_int64(touch, 2, 1'700'000'000'000);
    step(touch);
    step(commit);
  }
};

void BM_UpsertNewLine_Store(benchmark::State& state) {
  auto& fixture = upsert_fixture();
  int n = kLinesPerMeeting + 1'000'000;
  for (auto _ : state) {
    Segment s = make_line(0, n++);
    must(upsert_segment(*fixture.ours, "m", s).has_value(), "upsert");
  }
}

void BM_UpsertNewLine_Sqlite(benchmark::State& state) {
  auto& fixture = upsert_fixture();
  // The lock is released at the end of this declaration, so the timed loop runs without locking.
  // The statements are also prepared here, ahead of the loop.
  RawUpsert raw(fixture.theirs->lock()->handle());
  int n = kLinesPerMeeting + 1'000'000;
  std::string data;
  for (auto _ : state) {
    Segment s = make_line(0, n++);
    data.clear();
    write_segment(data, s);
    raw.run(s.id, data);
  }
}

void BM_UpsertRewrite_Store(benchmark::State& state) {
  auto& fixture = upsert_fixture();
  int n = 0;
  int round = 0;
  for (auto _ : state) {
    Segment s = make_line(0, n);
    s.target_text += " r" + std::to_string(round);
    must(upsert_segment(*fixture.ours, "m", s).has_value(), "upsert");
    if (++n == kLinesPerMeeting) n = 0, ++round;
  }
}

void BM_UpsertRewrite_Sqlite(benchmark::State& state) {
  auto& fixture = upsert_fixture();
  RawUpsert raw(fixture.theirs->lock()->handle());
  int n = 0;
  int round = 0;
  std::string data;
  for (auto _ : state) {
    Segment s = make_line(0, n);
    s.target_text += " r" + std::to_string(round);
    data.clear();
    write_segment(data, s);
    raw.run(s.id, data);
    if (++n == kLinesPerMeeting) n = 0, ++round;
  }
}

// ---- list_meetings -------------------------------------------------------

std::shared_ptr<Store>& list_store() {
  // The lambda runs once, on the first call, and writes 10,000 meetings with 1,000,000 lines in
  // one transaction. Callers fetch the store before their loops, so this long fill stays out of
  // the timing.
  static std::shared_ptr<Store> store = [] {
    auto opened = open_store("list.db");
    must(opened->lock()->exec("BEGIN").has_value(), "begin");
    for (int i = 0; i < kMeetings; ++i) {
      const std::string recap = R"({"bullets":["Decided the rollout plan for sprint )" + std::to_string(i) +
                                R"("],"actionItems":[{"owner":null,"text":"write docs","due":null,"done":false}]})";
      const std::string summary = R"({"title":"Roadmap review )" + std::to_string(i) + R"("})";
      // Odd meetings get a recap and every third one a summary, so the list meets all four
      // combinations. This also shapes the search for "sprint 42": meeting 42 is divisible by 3,
      // so its summary title "Roadmap review 42" replaces the row title, and being even it has no
      // recap that names the sprint. Meeting 421 has both the row title and a recap bullet with
      // the text.
      bulk_meeting(*opened, "meeting-" + std::to_string(i), i, kSegmentsPerMeeting, i % 2 ? recap.c_str() : nullptr,
                   i % 3 == 0 ? summary.c_str() : nullptr);
    }
    must(opened->lock()->exec("COMMIT").has_value(), "commit");
    return opened;
  }();
  return store;
}

// The list's two statements run straight through SQLite, reading the same columns.
// `pattern` is null without a search.
void raw_list(sqlite3* db, const std::string* pattern, std::int64_t limit, benchmark::State& state) {
  // The title shown is the one from the summary, or the row's own title when that is missing or
  // blank. The search filter reuses the expression, so it matches the title that the list
  // displays.
  const char* title = "COALESCE(NULLIF(TRIM(json_extract(summary, '$.title')), ''), title)";
  std::string filter = "status = 'ended'";
  if (pattern) {
    // Only the first recap bullet is searched. A missing recap gives NULL, which does not match
    // but leaves the other OR branches in effect.
    filter += std::string(" AND (") + title + " LIKE ?1 ESCAPE '\\' OR app_name LIKE ?1 ESCAPE '\\'\n"
              "      OR json_extract(recap, '$.bullets[0]') LIKE ?1 ESCAPE '\\')";
  }
  // The number of the limit parameter. With a search, ?1 is the pattern, so limit and offset are
  // ?2 and ?3; without one they are ?1 and ?2.
  const int n = pattern ? 2 : 1;
  const std::string count_sql = "SELECT COUNT(*) FROM meetings WHERE " + filter;
  // The id in the order settles ties between equal start times, which keeps pages stable.
  const std::string page_sql = std::string("SELECT id, ") + title +
                               ", app_name, started_at, duration_ms, languages, speaker_count, recap,\n"
                               "       summary_state, account_id IS NOT NULL, header_synced_ver >= header_ver\n"
                               "FROM meetings WHERE " +
                               filter + " ORDER BY started_at DESC, id LIMIT ?" + std::to_string(n) + " OFFSET ?" +
                               std::to_string(n + 1);
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* page = nullptr;
  must(sqlite3_prepare_v3(db, count_sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &count, nullptr) == SQLITE_OK, "count");
  must(sqlite3_prepare_v3(db, page_sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &page, nullptr) == SQLITE_OK, "page");
  std::vector<std::string> texts;
  for (auto _ : state) {
    if (pattern) {
      sqlite3_bind_text(count, 1, pattern->data(), static_cast<int>(pattern->size()), SQLITE_STATIC);
      sqlite3_bind_text(page, 1, pattern->data(), static_cast<int>(pattern->size()), SQLITE_STATIC);
    }
    // COUNT(*) yields exactly one row, even when nothing matches, so anything else is an error.
    must(sqlite3_step(count) == SQLITE_ROW, "count step");
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_reset(count);
    sqlite3_bind_int64(page, n, limit);
    sqlite3_bind_int64(page, n + 1, 0);
    texts.clear();
    while (sqlite3_step(page) == SQLITE_ROW) {
      // The text columns: id, title, app name, languages, recap and summary state. Each is copied
      // because SQLite's pointer is valid only until the next step. NULL, as in meetings without a
      // recap, becomes an empty string.
      for (int c : {0, 1, 2, 5, 7, 8}) {
        const unsigned char* text = sqlite3_column_text(page, c);
        texts.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      for (int c : {3, 4, 6, 9, 10}) benchmark::DoNotOptimize(sqlite3_column_int64(page, c));
    }
    sqlite3_reset(page);
    benchmark::DoNotOptimize(texts.data());
  }
  // These statements were prepared on the raw handle and are not in the connection's cache, so
  // they are released here.
  sqlite3_finalize(count);
  sqlite3_finalize(page);
}

// Asks for 50 meetings from offset 0, the same page that raw_list reads.
void run_list(benchmark::State& state, std::optional<std::string> search) {
  auto& store = list_store();
  for (auto _ : state) {
    auto page = list_meetings(*store, {50, 0, search});
    must(page.has_value(), "list");
    benchmark::DoNotOptimize(page->items.data());
  }
}

void BM_ListMeetings_Store(benchmark::State& state) { run_list(state, std::nullopt); }
void BM_ListMeetings_Sqlite(benchmark::State& state) {
  // The temporary lock lives until the whole call expression ends, so it is held for all of
  // raw_list and is taken once, not per iteration.
  raw_list(list_store()->lock()->handle(), nullptr, 50, state);
}
void BM_SearchMeetings_Store(benchmark::State& state) { run_list(state, "sprint 42"); }
void BM_SearchMeetings_Sqlite(benchmark::State& state) {
  // Built once before the loop. raw_list binds its bytes without a copy, so the string has to
  // outlive the call.
  const std::string pattern = like_pattern("sprint 42").value();
  raw_list(list_store()->lock()->handle(), &pattern, 50, state);
}

BENCHMARK(BM_UpsertNewLine_Store);
BENCHMARK(BM_UpsertNewLine_Sqlite);
BENCHMARK(BM_UpsertRewrite_Store);
BENCHMARK(BM_UpsertRewrite_Sqlite);
// Both halves of a pair use the same unit, because the recorded times are scaled to it and would
// otherwise give a wrong ratio.
BENCHMARK(BM_ListMeetings_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMeetings_Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMeetings_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMeetings_Sqlite)->Unit(benchmark::kMillisecond);

// Both sides write the line's JSON text inside the loop: the yardstick needs
// it as input too, so the difference is the store's own work (lock,
// statement cache, reading the old line back, error handling).

// Keeps each run's time per iteration so the pairs can be compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records the times first and then hands the runs to the base class, which prints the usual
  // console table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // The median of repetitions when there are some, else the one run.
      const bool first = run.run_type == Run::RT_Iteration && !times_.contains(run.run_name.function_name);
      if (first || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        times_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    // These prefixes must match the benchmark function names: with _Store or _Sqlite added they
    // form the keys of times_.
    for (const char* name : {"BM_UpsertNewLine", "BM_UpsertRewrite", "BM_ListMeetings", "BM_SearchMeetings"}) {
      auto ours = times_.find(std::string(name) + "_Store");
      auto theirs = times_.find(std::string(name) + "_Sqlite");
      // A command-line filter may leave out one half of a pair; without both there is no ratio to
      // print.
      if (ours == times_.end() || theirs == times_.end()) continue;
      // Above 1 the store is slower: 1.200 means it takes 20 % longer than plain SQLite.
      std::printf("%-20s store/sqlite: real time %.3f, cpu time %.3f\n", name, ours->second.first / theirs->second.first,
                  ours->second.second / theirs->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // name -> (real, cpu) per iteration
};

}  // namespace
}  // namespace velm::store

// A main of its own is needed to pass in the reporter and print the ratios after the last run. The
// directory is removed only then, since the stores are static and shared between benchmarks. The
// error_code form keeps a failed removal from throwing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velm::store::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::error_code ec;
  std::filesystem::remove_all(velm::store::bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
