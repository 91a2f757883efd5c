// The program's log: one filter (VELM_LOG) in front of one daily file in the
// log folder, "velm.log.<UTC date>", and nothing on a console; plus the two
// last-resort reporters, the panic hook and the native crash log.
#pragma once

#include <spdlog/common.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace velm::desktop {

// "error", "warn", "info", "debug" or "trace" for every target, or
// "<target>=<level>" for the targets beginning with <target>; comma
// separated, empty entries skipped. The longest matching target wins.
class LogFilter {
 public:
  // None when any directive does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter of VELM_LOG: its directives when it is set, UTF-8 and valid;
  // "info" otherwise.
  static LogFilter from_environment(const char* value);

  bool enabled(std::string_view target, spdlog::level::level_enum level) const;
  // The most verbose level any directive enables; off when none does.
  spdlog::level::level_enum most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// "2026-12-14T10:00:00.123456Z  INFO velm_desktop_lib: starting product=\"Velmora\"\n".
std::string format_log_line(std::int64_t unix_us, spdlog::level::level_enum level, std::string_view target,
                            std::string_view message);

// "velm.log.2026-12-14" for the UTC day of `unix_us`.
std::string daily_log_name(std::int64_t unix_us);

// Creates the log folder, sends every logger's events through `filter`
// into today's daily file, and installs the panic hook and the crash log
// ("crash.log" beside the daily files). Fails when the folder cannot be
// made; the caller stops the start.
std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir, const LogFilter& filter);

// Drops every event until init_logging runs: before it nothing is logged.
void silence_logging();

// "panicked at <file>:<line>:<column>" and, with a message, ":\n<message>";
// without a known place, "panicked at an unknown place".
std::string panic_description(std::optional<std::source_location> where, std::optional<std::string_view> message);

// Logs "panic: <description>" at error under velm_desktop_lib with the
// field thread ("main", the thread's name, or "unnamed").
void log_panic(std::string_view description);

}  // namespace velm::desktop
