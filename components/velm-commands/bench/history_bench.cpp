// The history and glossary commands on a large database, each beside the
// `sqlite3` shell running the very statements the command ran (caught with
// SQLite's profile trace), in the same run on the same file. Goals, on
// 10,000 meetings of 100 lines: the first page of the list and a search
// under 50 ms each; the transcript page of a 3,000-line meeting under
// 20 ms; its Markdown export under 100 ms; a 10,000-row CSV import under 1 s.
//
// The shell's figures are its own `.timer` sums (real, and user + sys CPU);
// the command's are wall time per call and the process's CPU per call.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "bench_world.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/recap.h"

namespace {

using namespace velm;
using namespace velm::bench;

constexpr int kMeetings = 10'000;
constexpr int kLinesPerMeeting = 100;
constexpr int kLongMeetingLines = 3'000;
constexpr std::string_view kLongMeeting = "m-long";

void must(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "history bench: %.*s failed\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

void add_meeting(store::Connection& db, const std::string& id, int index, int lines) {
  store::MeetingRecap recap;
  recap.bullets = {index % 10 == 0 ? "Budget review for the next quarter" : "Delivery dates agreed",
                   "Owners named for every open point"};
  recap.action_items = {{"Ada", "Send the revised plan", "Friday", false}};
  auto meeting = db.prepare(
      "INSERT INTO meetings(id, title, app_name, started_at, duration_ms, languages, speaker_count, recap, status, "
      "ended_at, updated_at) VALUES (?1, ?2, 'Zoom', ?3, ?4, ?5, 1, ?6, 'ended', ?3, ?3)");
  must(meeting.has_value(), "prepare meeting");
  const std::int64_t started = 1'700'000'000'000 + std::int64_t{index} * 3'600'000;
  meeting->bind_all(id, "Weekly sync " + std::to_string(index), started, std::int64_t{lines} * 4000,
                    store::write_language_pair({Language::zh, Language::en}), store::write_recap(recap));
  must(meeting->run().has_value(), "insert meeting");
  std::string data;
  for (int i = 0; i < lines; ++i) {
    const store::Segment s = sample_line(static_cast<std::size_t>(i));
    data.clear();
    store::write_segment(data, s);
    // From the connection's cache, reset for the next row when it goes.
    auto segment = db.prepare("INSERT INTO segments(meeting_id, seq, data, segment_id, ver, synced_ver) "
                              "VALUES (?1, ?2, ?3, ?4, 1, 1)");
    must(segment.has_value(), "prepare segment");
    segment->bind_all(id, std::int64_t{i}, data, s.id);
    must(segment->run().has_value(), "insert segment");
  }
}

// The world's store with 10,000 ordinary meetings and one long one.
World& history() {
  static World& w = []() -> World& {
    World& seeded = world();
    auto db = seeded.store->lock();
    auto transaction = store::Transaction::begin(*db);
    must(transaction.has_value(), "begin");
    for (int i = 0; i < kMeetings; ++i) add_meeting(*db, "m-" + std::to_string(i), i, kLinesPerMeeting);
    add_meeting(*db, std::string(kLongMeeting), kMeetings, kLongMeetingLines);
    must(transaction->commit().has_value(), "commit");
    must(db->exec("ANALYZE").has_value(), "analyze");
    return seeded;
  }();
  return w;
}

struct Trace {
  std::vector<std::string> statements;  // with their bound values written in
  double sql_seconds = 0;
};

int on_profile(unsigned, void* context, void* statement, void* nanoseconds) {
  auto* trace = static_cast<Trace*>(context);
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  must(sql != nullptr, "expand traced statement");
  trace->statements.emplace_back(sql);
  sqlite3_free(sql);
  trace->sql_seconds += static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) / 1e9;
  return 0;
}

// The statements one call runs.
Trace traced_call(World& w, std::string_view command, std::string_view arguments) {
  Trace trace;
  sqlite3_trace_v2(w.store->lock()->handle(), SQLITE_TRACE_PROFILE, on_profile, &trace);
  w.call(command, arguments);
  sqlite3_trace_v2(w.store->lock()->handle(), 0, nullptr, nullptr);
  return trace;
}

struct ShellTimes {
  double real_seconds = 0;
  double cpu_seconds = 0;  // user + sys
};

// Runs `statements` `rounds` + 1 times in one sqlite3 shell on the world's
// database, as our connection runs them: warm. The first round fills the
// shell's cache and is not counted; `restore` runs untimed after each round.
// The shell's own timing of each round.
std::vector<ShellTimes> run_shell(World& w, const std::vector<std::string>& statements, std::int64_t rounds,
                                  std::string_view restore) {
  const std::filesystem::path script = w.folder / "shell.sql";
  {
    std::ofstream out(script);
    out << ".output /dev/null\n";
    for (std::int64_t round = 0; round <= rounds; ++round) {
      out << ".timer on\n";
      for (const auto& sql : statements) out << sql << ";\n";
      out << ".timer off\n" << restore << "\n";
    }
  }
  const std::string command = "sqlite3 -batch -init /dev/null '" + (w.folder / "velm.db").string() + "' < '" +
                              script.string() + "'";
  FILE* shell = ::popen(command.c_str(), "r");
  must(shell != nullptr, "start sqlite3");
  std::vector<ShellTimes> times;
  std::size_t timed = 0;
  char text[256];
  while (std::fgets(text, sizeof text, shell) != nullptr) {
    double real = 0, user = 0, sys = 0;
    if (std::sscanf(text, "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) != 3) continue;
    const std::size_t round = timed++ / statements.size();
    if (round == 0) continue;
    if (times.size() < round) times.emplace_back();
    times.back().real_seconds += real;
    times.back().cpu_seconds += user + sys;
  }
  must(::pclose(shell) == 0, "sqlite3 shell");
  must(times.size() == static_cast<std::size_t>(rounds), "sqlite3 shell timed every round");
  return times;
}

void report_sql(benchmark::State& state, const Trace& trace) {
  state.counters["statements"] = static_cast<double>(trace.statements.size());
  state.counters["sql_us"] = 1e6 * trace.sql_seconds;
}

// The command, timed per call; `after` restores what the call changed.
template <class After>
void command_bench(benchmark::State& state, World& w, std::string_view command, std::string_view arguments,
                   After after) {
  report_sql(state, traced_call(w, command, arguments));
  after();
  timed(state, [&] { benchmark::DoNotOptimize(w.call(command, arguments)); }, after);
}

// Yardstick: the shell running the statements of one call, once per
// iteration, in one warm process; `restore` is the SQL that puts back what
// a call changed.
void shell_bench(benchmark::State& state, World& w, std::string_view command, std::string_view arguments,
                 std::string_view restore = {}) {
  const Trace trace = traced_call(w, command, arguments);
  report_sql(state, trace);
  if (!restore.empty()) must(w.store->lock()->exec(std::string(restore)).has_value(), "restore");
  const std::vector<ShellTimes> rounds = run_shell(w, trace.statements, state.max_iterations, restore);
  double cpu = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    state.SetIterationTime(rounds[round].real_seconds);
    cpu += rounds[round++].cpu_seconds;
  }
  state.counters["cpu_us"] = 1e6 * cpu / static_cast<double>(state.iterations());
}

constexpr auto kNothing = [] {};

constexpr std::string_view kFirstPage = R"({"request":{"limit":50,"offset":0}})";
constexpr std::string_view kSearch = R"({"request":{"limit":50,"offset":0,"search":"budget"}})";
constexpr std::string_view kTranscriptPage = R"({"request":{"meetingId":"m-long","limit":100,"offset":0}})";
constexpr std::string_view kExport = R"({"request":{"id":"m-long","format":"markdown"}})";

void BM_ListFirstPage(benchmark::State& state) { command_bench(state, history(), "list_meetings", kFirstPage, kNothing); }
void BM_ListFirstPageShell(benchmark::State& state) { shell_bench(state, history(), "list_meetings", kFirstPage); }
void BM_ListSearch(benchmark::State& state) { command_bench(state, history(), "list_meetings", kSearch, kNothing); }
void BM_ListSearchShell(benchmark::State& state) { shell_bench(state, history(), "list_meetings", kSearch); }
void BM_TranscriptPage(benchmark::State& state) {
  command_bench(state, history(), "list_meeting_segments", kTranscriptPage, kNothing);
}
void BM_TranscriptPageShell(benchmark::State& state) {
  shell_bench(state, history(), "list_meeting_segments", kTranscriptPage);
}
BENCHMARK(BM_ListFirstPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFirstPageShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ListSearch)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSearchShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TranscriptPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptPageShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The export writes into the download folder under a temporary HOME; each
// call's file is removed again so that every call writes the same name.
World& exporting() {
  static World& w = []() -> World& {
    World& world = history();
    must(::setenv("HOME", world.folder.c_str(), 1) == 0, "set HOME");
    return world;
  }();
  return w;
}

void remove_exports() { std::filesystem::remove_all(exporting().folder / "Downloads"); }

void BM_ExportLongMeeting(benchmark::State& state) {
  command_bench(state, exporting(), "export_meeting", kExport, remove_exports);
}
void BM_ExportLongMeetingShell(benchmark::State& state) {
  shell_bench(state, exporting(), "export_meeting", kExport);
}
BENCHMARK(BM_ExportLongMeeting)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportLongMeetingShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A CSV of `rows` distinct terms, with a header line.
std::string glossary_csv(std::int64_t rows) {
  std::string csv = "source,target,mode,scope\n";
  for (std::int64_t i = 0; i < rows; ++i) {
    csv += "term " + std::to_string(i) + ",术语 " + std::to_string(i) + (i % 5 == 0 ? ",keep,team\n" : ",,,\n");
  }
  return csv;
}

std::string import_arguments(std::int64_t rows) {
  std::string escaped;
  for (char c : glossary_csv(rows)) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"request":{"csv":")" + escaped + R"(","sourceLang":"en","targetLang":"zh","scope":"personal"}})";
}

constexpr std::string_view kClearGlossary = "DELETE FROM glossary;";
void clear_glossary() { must(history().store->lock()->exec(std::string(kClearGlossary)).has_value(), "clear glossary"); }

void BM_ImportCsv(benchmark::State& state) {
  command_bench(state, history(), "import_glossary_csv", import_arguments(state.range(0)), clear_glossary);
}
void BM_ImportCsvShell(benchmark::State& state) {
  shell_bench(state, history(), "import_glossary_csv", import_arguments(state.range(0)), kClearGlossary);
}
BENCHMARK(BM_ImportCsv)->Arg(1'000)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportCsvShell)->Arg(1'000)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
