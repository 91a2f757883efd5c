// The real program in a meeting on Qwen, with real PulseAudio.
//
// Latency: how fast it passes the translation service's answers on, from
// the final transcript to its text in the live page's and the (popped out)
// overlay's DOM, and from the first audio delta of a translation to its
// first sound on "Velmora Mic". Goals: 50 ms (median) and 100 ms (95th
// percentile) to the live page, 150 ms (95th percentile) to the overlay,
// 60 ms to "Velmora Mic".
//
// Load: a two-sided meeting of VELM_MEETING_BENCH_MINUTES minutes (default
// 5) at 30 lines a minute a side with the overlay popped out,
// VELM_MEETING_BENCH_RUNS times (default 3) alternated with a bare WebKitGTK
// host that plays the program's own events to the same pages at the same
// times, its main page on the live page as the program's. Each minute: CPU
// and memory (PSS) of the program and of its page processes, and the DOM
// size of the live page and the overlay. Goals: the program <= 3 % of a
// core; its page processes <= 1.2x the bare host's; every process's memory
// flat after minute 3 (<= 0.05 MB a minute); both DOMs bounded.
//
// Every figure is printed beside /proc/loadavg.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting_harness.h"
#include "velm/velm-platform/endpoints.h"

namespace velm::meeting_test {
namespace {

constexpr std::size_t kLines = 16;  // per side, in the latency run

std::vector<ScriptedLine> numbered(std::string_view source, std::string_view target, std::size_t count) {
  std::vector<ScriptedLine> lines;
  for (std::size_t index = 1; index <= count; ++index) {
    lines.push_back({fmt::format(fmt::runtime(source), index), fmt::format(fmt::runtime(target), index)});
  }
  return lines;
}

// Records in `window.__seen` the wall clock (ms) at which each watched text
// first appears in the page's DOM.
std::string watch_texts(const std::vector<std::string>& texts) {
  boost::json::array watched;
  for (const auto& text : texts) watched.emplace_back(text);
  return fmt::format(
      "const done = arguments[arguments.length - 1];"
      "const watched = {}; window.__seen = {{}};"
      "const look = (text) => {{ for (const w of watched) {{"
      "  if (!(w in window.__seen) && text.includes(w)) window.__seen[w] = performance.timeOrigin + performance.now();"
      "}} }};"
      "new MutationObserver((records) => {{ for (const r of records) {{"
      "  if (r.type === 'characterData') look(r.target.data);"
      "  else for (const n of r.addedNodes) look(n.textContent || '');"
      "}} }}).observe(document.body, {{subtree: true, childList: true, characterData: true}});"
      "done(true);",
      boost::json::serialize(watched));
}

std::map<std::string, double> seen(WebDriver& driver) {
  std::map<std::string, double> out;
  const auto reply = driver.run("return window.__seen;");
  if (!reply || !reply->is_object()) return out;
  for (const auto& [text, at] : reply->as_object()) out[std::string(text)] = at.to_number<double>();
  return out;
}

struct Figures {
  std::vector<double> samples;
  std::size_t missing = 0;
  double percentile(double p) {
    if (samples.empty()) return -1;
    std::ranges::sort(samples);
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
  }
  std::string line(std::string_view name, double goal_p50, double goal_p95) {
    const double p50 = percentile(0.5);
    const double p95 = percentile(0.95);
    return fmt::format("{}: p50 {:.1f} ms (goal {}), p95 {:.1f} ms (goal {}), {} samples, {} missing{}", name, p50,
                       goal_p50, p95, goal_p95, samples.size(), missing,
                       p50 <= goal_p50 && p95 <= goal_p95 && missing == 0 ? "" : "  << MISSED");
  }
};

// "Velmora Mic" recorded without pause on a thread of its own, so that no
// sound waits in the recorder's pipe to be read (a sound read late would
// look early or late). A sample was there at the latest when a read brought
// it, less the samples read after it; the reads of the next second bound it
// best (the first ones bring what the sound server held back).
class MicTape {
 public:
  explicit MicTape(const platform::testing::PulseDaemon& pulse)
      : recorder_(pulse, std::string(platform::kMicSourceId)), reader_([this](std::stop_token stop) { read(stop); }) {}

  // The wall clock (ms) of the first 20 ms of a clean `hz` tone recorded
  // since `since_unix_ms`, once there is one.
  std::optional<double> first_tone(double hz, std::int64_t since_unix_ms) {
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + 960 <= samples_.size(); at += 480) {
      const auto reading = platform::testing::read_tone(std::span(samples_).subspan(at, 960), hz);
      if (reading.share <= 0.6 || reading.level_dbfs <= -30.0) continue;
      const double when = time_of(at);
      if (when >= static_cast<double>(since_unix_ms)) return when;
    }
    return std::nullopt;
  }

 private:
  struct Read {
    std::size_t count;  // samples read so far
    double unix_ms;
  };

  double time_of(std::size_t sample) const {
    auto read = std::ranges::upper_bound(reads_, sample, {}, &Read::count);
    double earliest = 1e18;
    for (const double first = read == reads_.end() ? 0 : read->unix_ms;
         read != reads_.end() && read->unix_ms <= first + 1000; ++read) {
      earliest = std::min(earliest, read->unix_ms - static_cast<double>(read->count - sample) / 48);
    }
    return earliest;
  }

  void read(std::stop_token stop) {
    std::vector<float> got;
    while (!stop.stop_requested()) {
      recorder_.read(got);
      if (!got.empty()) {
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), got.begin(), got.end());
        reads_.push_back({samples_.size(), static_cast<double>(now_unix_ms())});
      }
      got.clear();
      // The recorder's pipe is filled in real time by parec (20 ms blocks):
      // looking again every 2 ms stamps each block within 2 ms of arrival.
      std::this_thread::sleep_for(2ms);
    }
  }

  platform::testing::Recorder recorder_;
  std::mutex mutex_;  // guards the two below
  std::vector<float> samples_;  // 48 kHz mono
  std::vector<Read> reads_;
  std::jthread reader_;
};

TEST(MeetingBench, TranscriptToPageAndTranslationToVirtualMic) {
  const auto their_lines = numbered("Item number {} is on the list.", "第{}项在清单上。", kLines);
  const auto my_lines = numbered("我们完成了第{}项。", "We finished item number {}.", kLines);
  Machine machine;
  ASSERT_EQ(machine.failure(), "");
  QwenService service(their_lines, my_lines);
  service.mark_lines();
  serve_managed_stream(machine.backend(), service);
  SoundStage sound(machine.pulse(), machine.folder());
  WebDriver driver;
  std::optional<Windows> windows;
  ASSERT_NO_FATAL_FAILURE(open_with_sound(machine, driver, sound, windows));
  MicTape tape(machine.pulse());
  std::vector<std::string> sources;
  std::vector<std::string> targets;
  for (const auto* lines : {&their_lines, &my_lines}) {
    for (const auto& line : *lines) {
      sources.push_back(line.source);
      targets.push_back(line.target);
    }
  }
  const auto live_watch = driver.run_async(watch_texts(sources));
  ASSERT_TRUE(live_watch && *live_watch == true) << shown(live_watch);
  ASSERT_TRUE(driver.switch_to(windows->overlay));
  const auto overlay_watch = driver.run_async(watch_texts(targets));
  ASSERT_TRUE(overlay_watch && *overlay_watch == true) << shown(overlay_watch);
  ASSERT_TRUE(driver.switch_to(windows->main));
  ASSERT_NO_FATAL_FAILURE(start_session(driver, sound, service));
  ASSERT_NO_FATAL_FAILURE(pop_out_overlay(driver, *windows));
  const auto started = std::chrono::steady_clock::now();

  Figures to_virtual_mic;
  for (std::size_t index = 0; index < kLines; ++index) {
    sound.app_says(their_lines[index].source);
    ASSERT_TRUE(wait_until([&] { return service.sent(Side::them).size() == index + 1; }, 60s)) << service.describe();
    sound.user_says(my_lines[index].target);
    ASSERT_TRUE(wait_until([&] { return service.sent(Side::me).size() == index + 1; }, 60s)) << service.describe();
    // The line's own tone: an earlier translation (another tone) cannot pass for it.
    const SentLine sent = service.sent(Side::me)[index];
    std::optional<double> heard;
    wait_until([&] { return (heard = tape.first_tone(sent.voice_hz, sent.first_audio_unix_ms - 5000)).has_value(); },
               30s);
    if (heard) {
      to_virtual_mic.samples.push_back(*heard - static_cast<double>(sent.first_audio_unix_ms));
    } else {
      to_virtual_mic.missing += 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string load = read_file("/proc/loadavg");

  Figures to_live;
  Figures to_overlay;
  const auto live_seen = seen(driver);
  const auto on_overlay_window = driver.switch_to(windows->overlay);
  EXPECT_TRUE(on_overlay_window) << on_overlay_window.error();
  const auto overlay_seen = on_overlay_window ? seen(driver) : std::map<std::string, double>();
  for (const Side side : {Side::them, Side::me}) {
    for (const SentLine& sent : service.sent(side)) {
      const auto on_live = live_seen.find(sent.line.source);
      if (on_live == live_seen.end()) {
        to_live.missing += 1;
      } else {
        to_live.samples.push_back(on_live->second - static_cast<double>(sent.transcript_unix_ms));
      }
      // The overlay holds the meeting's subtitles: the app's lines.
      if (side == Side::me) continue;
      const auto on_overlay = overlay_seen.find(sent.line.target);
      if (on_overlay == overlay_seen.end()) {
        to_overlay.missing += 1;
      } else {
        to_overlay.samples.push_back(on_overlay->second - static_cast<double>(sent.transcript_unix_ms));
      }
    }
  }
  std::printf("== whole-program latency (%zu lines a side, %.0f s session, overlay popped out), /proc/loadavg: %s",
              kLines, seconds, load.c_str());
  std::printf("%s\n", to_live.line("final transcript -> live page DOM", 50, 100).c_str());
  std::printf("%s\n", to_overlay.line("final transcript -> overlay DOM", 150, 150).c_str());
  std::printf("%s\n", to_virtual_mic.line("first audio delta -> its tone on Velmora Mic", 60, 60).c_str());
  std::printf("first audio delta -> its tone on Velmora Mic, each line (ms):");
  for (const double sample : to_virtual_mic.samples) std::printf(" %.0f", sample);
  std::printf("\n");
}

// --- the meeting's load ------------------------------------------------------

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

long cpu_ms_of(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const std::size_t fields = stat.rfind(')');
  if (fields == std::string::npos) return 0;
  std::istringstream in(stat.substr(fields + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt
  long user = 0;
  long system = 0;
  in >> user >> system;
  return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

long pss_kb_of(pid_t pid) {
  std::istringstream rollup(read_file(fmt::format("/proc/{}/smaps_rollup", pid)));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
  }
  return 0;
}

// The program's page processes (not its network process).
std::vector<pid_t> page_processes(pid_t program) {
  std::vector<pid_t> pages;
  for (const pid_t child : desktop::gtk::testing::child_processes(program)) {
    if (read_file(fmt::format("/proc/{}/comm", child)).starts_with("WebKitWebProces")) pages.push_back(child);
  }
  return pages;
}

// One minute's figures; CPU is counted from the meeting's start.
struct Minute {
  long main_ms = 0;   // the program's main process (the bare host itself)
  long pages_ms = 0;  // its page processes together
  std::vector<long> pss_kb;  // the main process, then each page process (or the pages together)
  long main_nodes = 0;
  long overlay_nodes = 0;
  std::string main_route;  // where the main page is, e.g. "#/live"
};

struct MeetingRun {
  std::vector<Minute> minutes;  // [0] at the meeting's start
  std::string load;
  double main_share() const {
    return static_cast<double>(minutes.back().main_ms - minutes.front().main_ms) /
           (600.0 * static_cast<double>(minutes.size() - 1));
  }
  double pages_seconds() const { return static_cast<double>(minutes.back().pages_ms - minutes.front().pages_ms) / 1000; }
  // MB a minute from minute 3 on, the fastest-growing process.
  double worst_growth() const {
    if (minutes.size() <= 4) return 0;
    double worst = -1e9;
    for (std::size_t process = 0; process < minutes.back().pss_kb.size() && process < minutes[3].pss_kb.size(); ++process) {
      worst = std::max(worst, static_cast<double>(minutes.back().pss_kb[process] - minutes[3].pss_kb[process]) / 1024 /
                                  static_cast<double>(minutes.size() - 4));
    }
    return worst;
  }
  std::string describe(std::string_view name) const {
    std::string text = fmt::format("{}: main {:.2f} % of a core, pages {:.1f} CPU s, memory growth after minute 3 "
                                   "{:.3f} MB/min (worst process); /proc/loadavg {}",
                                   name, main_share(), pages_seconds(), worst_growth(), load);
    for (std::size_t index = 0; index < minutes.size(); ++index) {
      const Minute& m = minutes[index];
      std::string pss;
      for (const long kb : m.pss_kb) pss += fmt::format(" {:.1f}", static_cast<double>(kb) / 1024);
      text += fmt::format("  minute {}: main {} ms, pages {} ms, PSS MB{}, DOM nodes main {} ({}) overlay {}\n",
                          index, m.main_ms, m.pages_ms, pss, m.main_nodes, m.main_route, m.overlay_nodes);
    }
    return text;
  }
};

// The answers the pages ask for (at load, on the home page and on the live
// page), as the program gives them; the bare host names any call it lacks.
// The tray's menu and the pages' log lines are only told to the program,
// which answers null.
constexpr const char* kReplies =
    "const done = arguments[arguments.length - 1];"
    "const calls = [['get_session_snapshot'], ['list_meeting_apps'], ['get_device_status'], ['list_output_devices'],"
    "  ['get_permissions'], ['get_settings'], ['get_provider_status'], ['get_active_alerts'],"
    "  ['get_accessibility_prefs'], ['list_open_action_items', {limit: 4}], ['get_account'], ['get_update_state'],"
    "  ['get_driver_status'], ['list_meetings', {request: {limit: 3, offset: 0, search: null}}],"
    "  ['list_glossary', {request: {scope: null, search: null, sourceLang: null, targetLang: null}}]];"
    "const replies = {set_tray_menu: null, log_ui_error: null};"
    "Promise.all(calls.map(([name, args]) => window.__VELM_INTERNALS__.invoke(name, args ?? {}).then("
    "  (reply) => { replies[name] = reply; }, () => {}))).then(() => done(replies));";

constexpr const char* kSnapshot =
    "const done = arguments[arguments.length - 1];"
    "window.__VELM_INTERNALS__.invoke('get_session_snapshot', {}).then(done, (e) => done(String(e)));";

// Keeps in `window.__tape` the events the main page hears in the meeting's
// first minute, as [ms, name, payload text].
constexpr const char* kRecordTape =
    "const done = arguments[arguments.length - 1];"
    "const start = performance.now(); window.__tape = [];"
    "Promise.all(['session:state', 'session:segment', 'session:levels', 'session:metrics', 'app:alert'].map("
    "  (name) => window.__VELM_INTERNALS__.listen(name, (payload) => {"
    "    const at = performance.now() - start;"
    "    if (at < 60000) window.__tape.push([Math.round(at), name, JSON.stringify(payload)]);"
    "  }))).then(() => done(true), (e) => done(String(e)));";

constexpr const char* kCountNodes = "return document.getElementsByTagName('*').length;";

long count_nodes(WebDriver& driver, const std::string& window) {
  if (!driver.switch_to(window)) return -1;
  const auto count = driver.run(kCountNodes);
  return count && count->is_number() ? count->to_number<long>() : -1;
}

// The program in a meeting of `minutes`, 30 lines a minute a side; when
// `tape` is given, the main page's first minute of events is written there.
MeetingRun program_meeting(int minutes, const std::filesystem::path& tape) {
  const std::size_t count = static_cast<std::size_t>(minutes) * 30 + 30;
  constexpr std::string_view their_words = "Item {} is ready.";
  constexpr std::string_view my_words = "Point {} is done.";
  const auto their_lines = numbered(their_words, "第{}项好了。", count);
  const auto my_lines = numbered("第{}点完成了。", my_words, count);
  // Said aloud with a number below 20: every clip then lasts under 1.6 s, so
  // a line every 2 s a side never waits behind the one before (from line 100
  // on the full number took longer, and the sides fell behind the clock).
  // The service answers with the script's own text all the same.
  const auto aloud = [](std::string_view words, std::size_t line) { return fmt::format(fmt::runtime(words), line % 20); };
  MeetingRun run;
  Machine machine;
  EXPECT_EQ(machine.failure(), "");
  if (!machine.failure().empty()) return run;
  QwenService service(their_lines, my_lines);
  serve_managed_stream(machine.backend(), service);
  serve_meeting_uploads(machine.backend());
  SoundStage sound(machine.pulse(), machine.folder());
  WebDriver driver;
  std::optional<Windows> windows;
  open_with_sound(machine, driver, sound, windows);
  if (!windows) return run;
  // The test's own copy of every line would grow the pages for the whole meeting.
  for (const std::string* window : {&windows->overlay, &windows->main}) {
    EXPECT_TRUE(driver.switch_to(*window));
    EXPECT_TRUE(driver.run("window.__lines.length = 0; window.__lines.push = () => 0;"));
  }
  const auto replies = driver.run_async(kReplies);
  EXPECT_TRUE(replies && replies->is_object()) << shown(replies);
  start_session(driver, sound, service);
  if (::testing::Test::HasFatalFailure()) return run;
  pop_out_overlay(driver, *windows);
  if (::testing::Test::HasFatalFailure()) return run;
  boost::json::object recorded;
  if (!tape.empty() && replies && replies->is_object()) {
    // The bare host opens its pages on the meeting as it is now.
    recorded["replies"] = replies->as_object();
    const auto snapshot = driver.run_async(kSnapshot);
    EXPECT_TRUE(snapshot && snapshot->is_object()) << shown(snapshot);
    if (snapshot) recorded["replies"].as_object()["get_session_snapshot"] = *snapshot;
    const auto route = driver.run("return location.hash;");
    EXPECT_TRUE(route && route->is_string()) << shown(route);
    if (route) recorded["route"] = *route;
    recorded["overlayShown"] = true;
    const auto recording = driver.run_async(kRecordTape);
    EXPECT_TRUE(recording && *recording == true) << shown(recording);
  }
  const pid_t program = driver.programs().front();
  const std::vector<pid_t> pages = page_processes(program);
  const auto sample = [&] {
    Minute m;
    m.main_ms = cpu_ms_of(program);
    m.pss_kb = {pss_kb_of(program)};
    for (const pid_t page : pages) {
      m.pages_ms += cpu_ms_of(page);
      m.pss_kb.push_back(pss_kb_of(page));
    }
    m.overlay_nodes = count_nodes(driver, windows->overlay);
    m.main_nodes = count_nodes(driver, windows->main);
    const auto route = driver.run("return location.hash;");
    m.main_route = route && route->is_string() ? std::string(route->as_string()) : "?";
    run.minutes.push_back(std::move(m));
  };
  const auto start = std::chrono::steady_clock::now();
  sample();
  // The app speaks on even seconds, the user on odd ones: a line every 2 s a side.
  for (int tick = 0; tick < minutes * 60; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::seconds(tick));
    const std::size_t line = static_cast<std::size_t>(tick / 2);
    if (tick % 2 == 0) {
      sound.app_says(aloud(their_words, line));
    } else {
      sound.user_says(aloud(my_words, line));
    }
    if ((tick + 1) % 60 != 0) continue;
    std::this_thread::sleep_until(start + std::chrono::seconds(tick + 1));
    sample();
    if (tick + 1 == 60 && !recorded.empty()) {
      EXPECT_TRUE(driver.switch_to(windows->main));
      const auto events = driver.run("return window.__tape;");
      EXPECT_TRUE(events && events->is_array()) << shown(events);
      recorded["events"] = events ? *events : boost::json::array();
      recorded["lengthMs"] = 60000;
      std::ofstream(tape) << boost::json::serialize(recorded);
      EXPECT_TRUE(driver.run("window.__tape = [];"));
    }
  }
  run.load = read_file("/proc/loadavg");
  // Lines the service heard beside the script: the sides' speech ran together.
  EXPECT_EQ(service.extra_utterances(Side::them) + service.extra_utterances(Side::me), 0) << service.describe();
  EXPECT_GE(service.sent(Side::them).size() + 4, static_cast<std::size_t>(minutes) * 30) << service.describe();
  EXPECT_GE(service.sent(Side::me).size() + 4, static_cast<std::size_t>(minutes) * 30) << service.describe();
  return run;
}

// The value of `key=<n>` in a line of the bench host.
long field(const std::string& line, std::string_view key) {
  const std::size_t at = line.find(std::string(key) + "=");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + key.size() + 1);
}

// The bare WebKitGTK host playing `tape` to the same pages for `minutes`.
MeetingRun bare_meeting(int minutes, const std::filesystem::path& tape) {
  MeetingRun run;
  auto display = desktop::gtk::testing::PrivateDisplay::start();
  EXPECT_TRUE(display) << (display ? "" : display.error());
  if (!display) return run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  platform::testing::Child host(
      {VELM_BENCH_HOST, "bare", "meeting", std::to_string(minutes * 60), tape.string()}, {}, out[1]);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find("figures:") != std::string::npos) break;
  }
  ::close(out[0]);
  run.load = read_file("/proc/loadavg");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const long n = field(line, "n");
    if (n < 0) continue;
    if (run.minutes.size() <= static_cast<std::size_t>(n)) run.minutes.resize(static_cast<std::size_t>(n) + 1);
    Minute& m = run.minutes[static_cast<std::size_t>(n)];
    if (line.starts_with("minute:")) {
      m.main_ms = field(line, "self_ms");
      m.pages_ms = field(line, "pages_ms");
      m.pss_kb = {field(line, "self_pss_kb"), field(line, "pages_pss_kb")};
    } else if (line.starts_with("nodes:")) {
      m.main_nodes = field(line, "main");
      m.overlay_nodes = field(line, "overlay");
      const std::size_t route = line.find("main_route=");
      if (route != std::string::npos) m.main_route = line.substr(route + 11);
    }
  }
  // A call the tape could not answer leaves the bare pages elsewhere than the program's.
  EXPECT_EQ(text.find("unanswered:"), std::string::npos) << text;
  EXPECT_EQ(run.minutes.size(), static_cast<std::size_t>(minutes) + 1) << text;
  return run;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

std::string spread(std::vector<double> values) {
  std::ranges::sort(values);
  return fmt::format("min {:.2f} median {:.2f} max {:.2f}", values.front(), median(values), values.back());
}

TEST(MeetingBench, AMeetingOnQwenBesideABareHost) {
  const int minutes = setting("VELM_MEETING_BENCH_MINUTES", 5);
  const int runs = setting("VELM_MEETING_BENCH_RUNS", 3);
  const auto tape = std::filesystem::temp_directory_path() / fmt::format("velm-meeting-tape-{}.json", getpid());
  std::vector<double> main_shares;
  std::vector<double> page_ratios;
  std::vector<double> growth;
  std::printf("== a %d-minute meeting on Qwen, 30 lines a minute a side, %d runs beside a bare WebKitGTK host\n",
              minutes, runs);
  for (int index = 0; index < runs; ++index) {
    // The tape of the first run is what the bare host plays in every run.
    const MeetingRun program = program_meeting(minutes, index == 0 ? tape : std::filesystem::path());
    if (program.minutes.size() != static_cast<std::size_t>(minutes) + 1) break;
    std::printf("%s", program.describe(fmt::format("program run {}", index + 1)).c_str());
    std::fflush(stdout);
    // A run whose bare host went early (its failure says why) gives no figures; the others still count.
    const MeetingRun bare = bare_meeting(minutes, tape);
    if (bare.minutes.size() != static_cast<std::size_t>(minutes) + 1) continue;
    std::printf("%s", bare.describe(fmt::format("bare host run {}", index + 1)).c_str());
    std::fflush(stdout);
    // Both main pages show the meeting's lines all along.
    for (const MeetingRun* run : {&program, &bare}) {
      for (std::size_t minute = 1; minute < run->minutes.size(); ++minute) {
        EXPECT_EQ(run->minutes[minute].main_route, "#/live") << (run == &bare ? "bare host" : "program");
      }
    }
    main_shares.push_back(program.main_share());
    page_ratios.push_back(program.pages_seconds() / bare.pages_seconds());
    growth.push_back(program.worst_growth());
  }
  std::filesystem::remove(tape);
  ASSERT_FALSE(main_shares.empty());
  std::printf("over %zu runs:\n", main_shares.size());
  std::printf("program main process, %% of a core (goal <= 3): %s\n", spread(main_shares).c_str());
  std::printf("program page processes / bare host's (goal <= 1.2): %s\n", spread(page_ratios).c_str());
  std::printf("memory growth after minute 3, worst process, MB a minute (goal <= 0.05): %s\n", spread(growth).c_str());
  EXPECT_EQ(main_shares.size(), static_cast<std::size_t>(runs));
}

}  // namespace
}  // namespace velm::meeting_test
