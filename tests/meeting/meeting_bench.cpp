// How fast the real program passes the translation service's answers on:
// from the final transcript to its text in the live page's and the
// overlay's DOM, and from the first audio delta of a translation to its
// first sound on "Velmora Mic"; with the program's CPU time and memory over
// the session. The figures are printed beside /proc/loadavg; the goals are
// 50 ms (median) and 100 ms (95th percentile) to the live page, 150 ms
// (95th percentile) to the overlay, and 60 ms to "Velmora Mic".
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meeting_harness.h"

namespace velm::meeting_test {
namespace {

constexpr std::size_t kLines = 12;  // per side

std::vector<ScriptedLine> numbered(std::string_view source, std::string_view target) {
  std::vector<ScriptedLine> lines;
  for (std::size_t index = 1; index <= kLines; ++index) {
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

// CPU seconds and resident memory (MiB) of the program and its page processes.
struct Usage {
  double cpu_seconds = 0;
  double rss_mib = 0;
};
Usage usage(const std::vector<pid_t>& pids) {
  Usage total;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const pid_t pid : pids) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    const std::size_t fields = stat.rfind(')');
    if (fields == std::string::npos) continue;
    std::istringstream in(stat.substr(fields + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt
    double user = 0;
    double system = 0;
    in >> user >> system;
    total.cpu_seconds += (user + system) / ticks;
    const std::string status = read_file(fmt::format("/proc/{}/status", pid));
    if (const auto at = status.find("VmRSS:"); at != std::string::npos) total.rss_mib += std::stod(status.substr(at + 6)) / 1024;
  }
  return total;
}

std::vector<pid_t> program_processes(const WebDriver& driver) {
  std::vector<pid_t> pids;
  for (const pid_t program : driver.programs()) {
    pids.push_back(program);
    for (const pid_t child : desktop::gtk::testing::child_processes(program)) pids.push_back(child);
  }
  return pids;
}

TEST(MeetingBench, TranscriptToPageAndTranslationToVirtualMic) {
  const auto their_lines = numbered("Item number {} is on the list.", "第{}项在清单上。");
  const auto my_lines = numbered("我们完成了第{}项。", "We finished item number {}.");
  Machine machine;
  ASSERT_EQ(machine.failure(), "");
  QwenService service(their_lines, my_lines);
  serve_managed_stream(machine.backend(), service);
  SoundStage sound(machine.pulse(), machine.folder());
  WebDriver driver;
  ASSERT_TRUE(driver.open(kProgram, {}));
  ASSERT_NO_FATAL_FAILURE(sign_in(machine, driver));
  ASSERT_NO_FATAL_FAILURE(walk_onboarding(driver, /*virtual_mic=*/true));
  sound.start();
  sound.record_virtual_mic();
  const auto windows = listen_in_windows(driver);
  ASSERT_TRUE(windows);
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
  const std::vector<pid_t> processes = program_processes(driver);
  const Usage before = usage(processes);
  const auto started = std::chrono::steady_clock::now();

  Figures to_virtual_mic;
  for (std::size_t index = 0; index < kLines; ++index) {
    sound.app_says(their_lines[index].source);
    ASSERT_TRUE(wait_until([&] { return service.sent(Side::them).size() == index + 1; }, 60s)) << service.describe();
    sound.forget_virtual_mic_sound();
    sound.user_says(my_lines[index].target);
    // Polled from before the answer is sent, so the first sound is seen when it comes.
    const bool heard = wait_until([&] { return sound.virtual_mic_heard(); }, 60s);
    ASSERT_TRUE(wait_until([&] { return service.sent(Side::me).size() == index + 1; }, 60s)) << service.describe();
    if (heard) {
      to_virtual_mic.samples.push_back(static_cast<double>(*sound.virtual_mic_first_heard_unix_ms() -
                                                           service.sent(Side::me)[index].first_audio_unix_ms));
    } else {
      to_virtual_mic.missing += 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Usage after = usage(processes);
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
  std::printf("== whole-program latency (%zu lines a side, %.0f s session), /proc/loadavg: %s", kLines, seconds,
              load.c_str());
  std::printf("%s\n", to_live.line("final transcript -> live page DOM", 50, 100).c_str());
  std::printf("%s\n", to_overlay.line("final transcript -> overlay DOM", 150, 150).c_str());
  std::printf("%s\n", to_virtual_mic.line("first audio delta -> first sound on Velmora Mic", 60, 60).c_str());
  std::printf("program and page processes (%zu): %.2f CPU s over the session (%.0f%% of one core), %.0f MiB resident\n",
              processes.size(), after.cpu_seconds - before.cpu_seconds,
              100 * (after.cpu_seconds - before.cpu_seconds) / seconds, after.rss_mib);
}

}  // namespace
}  // namespace velm::meeting_test
