// The upload of a three-hour meeting (5,000 segments) against the loopback
// backend, and what it costs besides the wire: the queue query with its
// batching, and the header's speaker collection. The queue query is also
// run by the sqlite3 shell on the same file, as the yardstick, and its plan
// is printed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "account_server.h"
#include "meeting_upload.h"
#include "velm/velm-account/http.h"
#include "velm/velm-platform/keyring.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/store.h"

namespace velm::account {
namespace {

using loopback::AccountServer;
using loopback::Reply;

constexpr int kSegments = 5000;
constexpr std::int64_t kStart = 1'700'000'000'000;

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// This process's threads.
std::set<pid_t> threads() {
  std::set<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// CPU seconds a set of this process's threads has run (the scheduler's
// nanosecond count).
double threads_cpu_seconds(const std::set<pid_t>& ids) {
  double total = 0;
  for (const pid_t id : ids) {
    std::ifstream stat(std::filesystem::path("/proc/self/task") / std::to_string(id) / "schedstat");
    double nanoseconds = 0;
    if (stat >> nanoseconds) total += nanoseconds / 1e9;
  }
  return total;
}

// One store for every benchmark: a three-hour meeting of the user with
// 5,000 lines from 40 speakers, beside 300 uploaded meetings of the user
// and 300 of another account.
struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/velm-sync-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    store = store::Store::open(dir / "velm.db").value();
    for (int m = 0; m < 600; ++m) {
      const std::string id = "old-" + std::to_string(m);
      const std::string owner = m % 2 == 0 ? "u1" : "u2";
      (void)store::insert_live_meeting(*store, {id, "Old", "Zoom", kStart - 1'000'000 + m, {Language::zh, Language::en}, owner});
      (void)store::end_meeting(*store, id, 1000, 1, kStart);
    }
    (void)store->lock()->exec("UPDATE meetings SET header_synced_ver = header_ver");
    (void)store::insert_live_meeting(*store, {"m", "Three hours", "Microsoft Teams", kStart, {Language::zh, Language::en}, "u1"});
    for (int i = 0; i < kSegments; ++i) {
      store::Segment s;
      s.id = "s";
      s.id += std::to_string(i);
      s.stream = i % 3 == 0 ? StreamSide::me : StreamSide::them;
      if (s.stream == StreamSide::them) s.speaker = store::Speaker{"spk-" + std::to_string(i % 40), "Speaker " + std::to_string(i % 40)};
      s.source_lang = Language::en;
      s.target_lang = Language::zh;
      s.source_text = std::string(120, 'a');
      s.target_text = std::string(90, 'b');
      s.stability = Stability::final;
      s.start_ms = 2000u * static_cast<unsigned>(i);
      s.end_ms = s.start_ms + 1500;
      (void)store::upsert_segment(*store, "m", s);
    }
    (void)store::end_meeting(*store, "m", 3 * 3600 * 1000, 40, kStart + 3 * 3600 * 1000);
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SyncQueueItem item() {
    auto rows = store::pending_meetings(*store, "u1", store::QueueFilter{}).value();
    return SyncQueueItem{rows.front(), {Language::zh, Language::en}};
  }

  std::filesystem::path dir;
  std::shared_ptr<store::Store> store;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UploadThreeHourMeeting(benchmark::State& state) {
  Fixture& f = fixture();
  // The loopback server's own threads are left out of the upload's CPU.
  const std::set<pid_t> before_server = threads();
  AccountServer server;
  std::set<pid_t> server_threads;
  std::ranges::set_difference(threads(), before_server, std::inserter(server_threads, server_threads.end()));
  server.script("PUT", meeting_path("m"), Reply::json(200, R"({"summary":null})"));
  server.script("POST", meeting_path("m") + "/segments", Reply::json(200, "{}"));
  runtime::Runtime rt;
  auto account = Account::create(rt, AccountConfig{server.origin(), "dev", make_account_http_client(),
                                                   std::make_shared<platform::FakeKeyring>(), nullptr, nullptr});
  account->set_token("t");
  SyncContext context{f.store, account, {}, {}, {}};
  int passes = 0;
  const double cpu_start = cpu_seconds(RUSAGE_SELF) - threads_cpu_seconds(server_threads);
  for (auto _ : state) {
    state.PauseTiming();
    (void)store::reset_sync_state(*f.store, "m");
    state.ResumeTiming();
    // Passes as the loop runs them: a fresh queue read and budget each.
    for (;;) {
      auto queue = store::pending_meetings(*f.store, "u1", store::QueueFilter{});
      if (!queue || queue->empty()) break;
      SyncPass pass;
      SyncQueueItem item{queue->front(), {Language::zh, Language::en}};
      (void)rt.block_on(sync_meeting(context, item, pass));
      ++passes;
    }
  }
  state.counters["segments_per_s"] = benchmark::Counter(kSegments, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["passes"] = benchmark::Counter(passes, benchmark::Counter::kAvgIterations);
  const double cpu_end = cpu_seconds(RUSAGE_SELF) - threads_cpu_seconds(server_threads);
  state.counters["process_cpu_ms"] = benchmark::Counter((cpu_end - cpu_start) * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["server_cpu_ms"] =
      benchmark::Counter(threads_cpu_seconds(server_threads) * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["requests"] = benchmark::Counter(static_cast<double>(server.request_count()),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UploadThreeHourMeeting)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// What the upload spends on choosing its work: the three passes' queue
// reads and the 25 batch reads of 200 lines with their bodies (the same
// first batch each time: the reads cost alike).
void BM_QueueAndBatching(benchmark::State& state) {
  Fixture& f = fixture();
  (void)store::reset_sync_state(*f.store, "m");
  for (auto _ : state) {
    for (int pass = 0; pass < 3; ++pass) benchmark::DoNotOptimize(store::pending_meetings(*f.store, "u1", store::QueueFilter{}));
    for (int batch = 0; batch < kSegments / 200; ++batch) {
      auto read = store::pending_segments(*f.store, "m", 200, 262144);
      benchmark::DoNotOptimize(segments_batch_json(read->rows));
    }
  }
}
BENCHMARK(BM_QueueAndBatching)->Unit(benchmark::kMillisecond);

// The acknowledgements of the 25 batches, one transaction each.
void BM_Acknowledgements(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    (void)store::reset_sync_state(*f.store, "m");
    state.ResumeTiming();
    for (std::int64_t first = 0; first < kSegments; first += 200) {
      std::vector<std::pair<std::int64_t, std::int64_t>> acks;
      for (std::int64_t seq = first; seq < first + 200; ++seq) acks.emplace_back(seq, 1);
      (void)store::mark_segments_synced(*f.store, "m", acks);
    }
  }
}
BENCHMARK(BM_Acknowledgements)->Unit(benchmark::kMillisecond);

// Every header upload collects the speakers from all of the meeting's lines.
void BM_HeaderSpeakers(benchmark::State& state) {
  Fixture& f = fixture();
  SyncQueueItem item = f.item();
  for (auto _ : state) {
    auto segments = store::load_segments(*f.store, "m").value();
    benchmark::DoNotOptimize(meeting_header_json(item, segments, true, std::nullopt));
  }
}
BENCHMARK(BM_HeaderSpeakers)->Unit(benchmark::kMillisecond);

std::string shell_sql() {
  std::string sql(store::kPendingMeetingsSql);
  const std::pair<std::string_view, std::string_view> values[] = {{"?1", "'u1'"}, {"?2", "20"}, {"?3", "0"}, {"?4", "0"}};
  for (const auto& [name, value] : values) sql.replace(sql.find(name), name.size(), value);
  return sql + ";\n";
}

void BM_QueueQuery(benchmark::State& state) {
  Fixture& f = fixture();
  (void)store::reset_sync_state(*f.store, "m");
  static bool printed = false;
  if (!printed) {
    printed = true;
    auto conn = f.store->lock();
    auto plan = conn->prepare("EXPLAIN QUERY PLAN " + shell_sql());
    std::cerr << "queue query plan:\n";
    while (plan && plan->next().value_or(false)) std::cerr << "  " << plan->text(3) << "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(store::pending_meetings(*f.store, "u1", store::QueueFilter{}));
}
BENCHMARK(BM_QueueQuery)->Unit(benchmark::kMicrosecond);

// The yardstick: the sqlite3 shell runs the same query on the same file,
// 1,000 times per run; its CPU time per query, less an empty run's.
void BM_QueueQuerySqliteShell(benchmark::State& state) {
  Fixture& f = fixture();
  (void)store::reset_sync_state(*f.store, "m");
  constexpr int kRepeats = 1000;
  const auto script = f.dir / "queue.sql";
  const auto empty = f.dir / "empty.sql";
  {
    std::ofstream out(script);
    for (int i = 0; i < kRepeats; ++i) out << shell_sql();
    std::ofstream(empty) << "SELECT 1;\n";
  }
  auto run = [&](const std::filesystem::path& file) {
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const std::string command = "sqlite3 " + (f.dir / "velm.db").string() + " < " + file.string() + " > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    return cpu_seconds(RUSAGE_CHILDREN) - before;
  };
  double per_query = 0;
  for (auto _ : state) per_query += (run(script) - run(empty)) / kRepeats;
  state.counters["shell_cpu_us_per_query"] = benchmark::Counter(per_query * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QueueQuerySqliteShell)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace velm::account
