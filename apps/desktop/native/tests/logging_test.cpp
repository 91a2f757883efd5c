/*
 * Checks how a log filter is parsed, how lines and file names are laid out, how a panic is
 * reported, and that events end up in a real file. The filter and layout tests compare plain
 * return values. The panic test swaps the registered spdlog logger for one that writes to a
 * string, then puts the old one back. The final test installs logging for the process, logs
 * through named loggers and reads the day's file to see what the filter let through.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "velm/desktop/logging.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/thread_name.h"

namespace velm::desktop {
namespace {

using spdlog::level::level_enum;
using ::testing::HasSubstr;

TEST(LogFilter, DirectivesPickTheLongestMatchingTarget) {
  struct Probe {
    std::string_view target;
    level_enum level;
    bool passes;
  };
  struct Case {
    const char* value;  // VELM_LOG; null: unset
    std::vector<Probe> probes;
  };
  // With "velm_engine=trace,warn" the target velm_engine::engine falls under the named directive,
  // while velm_desktop_lib matches none and gets the bare "warn". In
  // "info,velm_desktop_lib::sink=error" the longer name wins, so a warning from the sink is
  // dropped though its parent passes it. "WARN,," shows that case and empty directives do not
  // matter.
  const Case cases[] = {
      {nullptr,
       {{"velm_engine::engine", spdlog::level::info, true},
        {"velm_engine::engine", spdlog::level::debug, false},
        {"any", spdlog::level::err, true}}},
      {"debug", {{"velm_desktop_lib", spdlog::level::debug, true}, {"x", spdlog::level::trace, false}}},
      {"velm_engine=trace,warn",
       {{"velm_engine::engine", spdlog::level::trace, true},
        {"velm_engine", spdlog::level::trace, true},
        {"velm_desktop_lib", spdlog::level::info, false},
        {"velm_desktop_lib", spdlog::level::warn, true}}},
      {"info,velm_desktop_lib::sink=error",
       {{"velm_desktop_lib::sink", spdlog::level::warn, false}, {"velm_desktop_lib", spdlog::level::warn, true}}},
      {"WARN,,", {{"a", spdlog::level::warn, true}, {"a", spdlog::level::info, false}}},
      // One invalid directive makes the whole filter "info".
      {"velm_engine=loud,trace", {{"x", spdlog::level::info, true}, {"velm_engine", spdlog::level::debug, false}}},
      {"velm_engine", {{"x", spdlog::level::info, true}, {"velm_engine", spdlog::level::debug, false}}},
      {"=debug", {{"x", spdlog::level::debug, false}}},
      {"\xff\xfe", {{"x", spdlog::level::info, true}, {"x", spdlog::level::debug, false}}},
      // Set but empty: nothing passes.
      {"", {{"x", spdlog::level::err, false}}},
  };
  for (const Case& c : cases) {
    const LogFilter filter = LogFilter::from_environment(c.value);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(filter.enabled(p.target, p.level), p.passes)
          << (c.value ? c.value : "(unset)") << " " << p.target << " " << static_cast<int>(p.level);
    }
  }
  EXPECT_EQ(LogFilter::from_environment("velm_engine=trace,warn").most_verbose(), spdlog::level::trace);
  // A filter that passes nothing reports off, not the "info" that an unset variable gives.
  EXPECT_EQ(LogFilter::from_environment("").most_verbose(), spdlog::level::off);
}

TEST(LogLine, LayoutAndDailyFileName) {
  // 2026-12-14T23:59:59.000042Z
  const std::int64_t unix_us = 1797292799000042;
  // The level is padded to five characters, hence the two spaces before INFO and one before ERROR.
  EXPECT_EQ(format_log_line(unix_us, spdlog::level::info, "velm_desktop_lib", "starting product=\"Velmora\""),
            "2026-12-14T23:59:59.000042Z  INFO velm_desktop_lib: starting product=\"Velmora\"\n");
  EXPECT_EQ(format_log_line(unix_us, spdlog::level::err, "t", "m"), "2026-12-14T23:59:59.000042Z ERROR t: m\n");
  EXPECT_EQ(daily_log_name(unix_us), "velm.log.2026-12-14");
  // 000042 + 999958 makes exactly one second, so this is midnight UTC and the name must already
  // carry the next day.
  EXPECT_EQ(daily_log_name(unix_us + 999958), "velm.log.2026-12-15");
}

TEST(Panic, DescriptionAndThreadName) {
  EXPECT_EQ(panic_description(std::nullopt, std::nullopt), "panicked at an unknown place");
  EXPECT_EQ(panic_description(std::nullopt, "index out of range"), "panicked at an unknown place:\nindex out of range");

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  const auto previous = spdlog::get("velm_desktop_lib");
  auto logger = std::make_shared<spdlog::logger>("velm_desktop_lib", sink);
  // spdlog throws when a name is registered twice, so the old logger has to go before the new one
  // comes in.
  spdlog::drop("velm_desktop_lib");
  spdlog::register_logger(logger);

  log_panic("panicked at an unknown place");
  // The thread is joined before the text is compared, so both lines are complete and in a fixed
  // order.
  std::thread([] {
    set_current_thread_name("speaker-labels");
    log_panic("p2");
  }).join();
  EXPECT_EQ(out.str(),
            "velm_desktop_lib|error|panic: panicked at an unknown place thread=\"main\"\n"
            "velm_desktop_lib|error|panic: p2 thread=\"speaker-labels\"\n");
  // The sink keeps a reference to the local stream, so the logger must leave the registry before
  // this test returns.
  spdlog::drop("velm_desktop_lib");
  if (previous) spdlog::register_logger(previous);
}

// Changes the process's logging for good: the last test of the binary.
TEST(InitLogging, FilteredEventsGoToTodaysFileOnly) {
  const auto folder = std::filesystem::temp_directory_path() / ("velm-logging-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "file") << "x";
  // The parent of the log folder is a regular file here, so the folder cannot be made and the call
  // has to report it. A failed call must still leave room for the successful one below.
  EXPECT_FALSE(init_logging(folder / "file" / "logs", *LogFilter::parse("info")).has_value());

  const auto logs = folder / "a" / "logs";
  // Neither "a" nor "a/logs" exists yet: the call has to create the whole path.
  ASSERT_TRUE(init_logging(logs, *LogFilter::parse("velm_test=debug,warn")).has_value());
  const auto mine = velm::log::logger("velm_test::x");
  const auto other = velm::log::logger("velm_other");
  velm::log::debug(*mine, "kept debug");
  velm::log::trace(*mine, "dropped trace");
  velm::log::info(*other, "dropped info");
  velm::log::warn(*other, "kept warn", velm::log::kv("n", 1));

  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The loggers are still open, so the lines are found only if they have already been flushed to
  // the file.
  std::ifstream in(logs / daily_log_name(now_us));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("Z DEBUG velm_test::x: kept debug\n"));
  EXPECT_THAT(text.str(), HasSubstr("Z  WARN velm_other: kept warn n=1\n"));
  EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("dropped")));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velm::desktop
