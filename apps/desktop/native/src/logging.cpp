/*
 * Writes the program's log to one file per UTC day and records panics in it. init_logging puts a
 * single DailyFileSink behind the default logger and the registered ones, and installs the
 * terminate handler and the crash log. An event first meets the logger's level, which is the most
 * verbose one the filter names, and then the sink's exact check by target. The filter comes from a
 * text such as "warn,velm_desktop_lib=debug". Trouble with the log file itself is reported on
 * stderr, since logging it would lead back into the sink.
 */
#include "velm/desktop/logging.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "velm/shared-types/log.h"
#include "velm/shared-types/text.h"
#include "velm/shared-types/thread_name.h"
#include "velm/velm-platform/crash_log.h"

namespace velm::desktop {

namespace {

// Setting bit 0x20 turns an ASCII capital into its small letter: 'W' is 0x57 and becomes 0x77,
// 'w'. The size test comes first because std::equal has no end for the second text.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"error", spdlog::level::err},     {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug},   {"trace", spdlog::level::trace}, {"off", spdlog::level::off}};
  for (const auto& [text, level] : names) {
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::int64_t now_unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rounds down and not towards zero, so a time of -1 belongs to 1969-12-31 and not to 1970-01-01.
std::chrono::sys_days utc_day(std::int64_t unix_us) {
  return std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::microseconds>(
      std::chrono::microseconds(unix_us)));
}

// Appends each event, formatted whole, to the file of its UTC day; opens
// the next day's file at the first event after midnight. Ignores spdlog's
// formatters: the line layout is fixed here.
class DailyFileSink final : public spdlog::sinks::sink {
 public:
  // Today's file is opened at once, so it exists before the first event.
  DailyFileSink(std::filesystem::path dir, LogFilter filter) : dir_(std::move(dir)), filter_(std::move(filter)) {
    const std::lock_guard lock(mutex_);
    open_day(utc_day(now_unix_us()));
  }
  ~DailyFileSink() override {
    if (file_) std::fclose(file_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // Filtered before formatting and locking, so a refused event costs little.
    if (!filter_.enabled(target, msg.level)) return;
    const std::int64_t unix_us =
        std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    const std::string line =
        format_log_line(unix_us, msg.level, target, std::string_view(msg.payload.data(), msg.payload.size()));
    const std::lock_guard lock(mutex_);
    const auto day = utc_day(unix_us);
    // The day only moves forward. An event stamped just before midnight that gets the lock after
    // the switch goes into the new day's file, instead of reopening the old one.
    if (day > day_) open_day(day);
    // Null while no open has succeeded yet; events are dropped until a later day's open works.
    if (!file_) return;
    // Flushed after each line, so a crash right afterwards does not lose it in the stdio buffer.
    // This is also why flush below has nothing to do.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      std::fprintf(stderr, "velmora: writing the log failed\n");
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Keeps writing to the old day's file when the new one cannot be opened.
  void open_day(std::chrono::sys_days day) {
    const auto path = dir_ / daily_log_name(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 day.time_since_epoch())
                                                 .count());
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
    // Append mode keeps the lines of earlier runs on the same day, and "e" closes the file in
    // programs started from this one.
    std::FILE* next = std::fopen(path.c_str(), "ae");
    // Set even when the open failed, so that it is tried once per day and not again at each event.
    day_ = day;
    if (!next) {
      std::fprintf(stderr, "velmora: cannot open the log file %s\n", path.c_str());
      return;
    }
    // The old file is closed only now that its successor is open.
    if (file_) std::fclose(file_);
    file_ = next;
  }

  // Ends in the file name made by daily_log_name; the folder is created again at each day change
  // in case it has been removed.
  std::filesystem::path dir_;
  LogFilter filter_;
  std::mutex mutex_;  // guards the file and its day
  std::FILE* file_ = nullptr;
  std::chrono::sys_days day_{};
};

// The handler that was active before terminate_with_log, called after the panic is logged. It
// stays null if there was none.
std::terminate_handler previous_terminate = nullptr;

std::optional<std::string> current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    // An exception_ptr does not show its content, so it is thrown again to be caught by type.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

// An escaped exception or a call of std::terminate: the program's panic.
[[noreturn]] void terminate_with_log() {
  // Empty when std::terminate was called with no exception in flight; the panic is then logged
  // without a message.
  const std::optional<std::string> text = current_exception_text();
  log_panic(panic_description(std::nullopt, text ? std::optional<std::string_view>(*text) : std::nullopt));
  if (previous_terminate) previous_terminate();
  // Reached if there is no earlier handler or it returns; this function must not return.
  std::abort();
}

}  // namespace

// Reads entries separated by commas, each "level" or "target=level". "warn,velm_desktop_lib=debug"
// gives an empty target at warn and velm_desktop_lib at debug. Blank entries are skipped, but an
// unknown level or an empty target before "=" makes the whole text invalid. Text without entries
// gives a filter that enables nothing.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim_blanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    const std::size_t equals = entry.find('=');
    const std::string_view target = equals == std::string_view::npos ? "" : trim_blanks(entry.substr(0, equals));
    const auto level = level_named(equals == std::string_view::npos ? entry : trim_blanks(entry.substr(equals + 1)));
    if (!level || (equals != std::string_view::npos && target.empty())) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// A missing value, one that is not valid UTF-8 and one that does not parse all fall back to
// "info".
LogFilter LogFilter::from_environment(const char* value) {
  if (value && text::utf8_lossy(value) == value) {
    if (auto parsed = parse(value)) return *parsed;
  }
  return *parse("info");
}

// The longest matching target decides, and of two equally long ones the later. With
// "warn,velm_desktop_lib=debug", a debug event of velm_desktop_lib::bridge passes while an info
// event of another target does not. Targets match as plain text prefixes, not by "::" parts, and
// an empty target matches everything.
bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->level != spdlog::level::off && level >= best->level;
}

// spdlog's levels rise from trace to off, so the smallest is the most verbose. Loggers set to it
// drop hopeless events before they reach the sink.
spdlog::level::level_enum LogFilter::most_verbose() const {
  auto level = spdlog::level::off;
  for (const Directive& d : directives_) level = std::min(level, d.level);
  return level;
}

std::string format_log_line(std::int64_t unix_us, spdlog::level::level_enum level, std::string_view target,
                            std::string_view message) {
  // Indexed by spdlog's level number, so the order must stay trace, debug, info, warn, err,
  // critical, off. Critical is written as ERROR.
  static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ERROR", ""};
  const auto time = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(unix_us));
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  // The level is padded on the left to five characters. Time 0 at info with target "a" and message
  // "b" gives "1970-01-01T00:00:00.000000Z  INFO a: b".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count(),
                     names[static_cast<int>(level)], target, message);
}

std::string daily_log_name(std::int64_t unix_us) {
  const std::chrono::year_month_day date(utc_day(unix_us));
  return fmt::format("velm.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Replaces the default logger only; loggers that are already registered keep their sinks.
void silence_logging() {
  auto quiet = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>());
  quiet->set_level(spdlog::level::off);
  spdlog::set_default_logger(quiet);
}

std::expected<void, std::string> init_logging(const std::filesystem::path& log_dir, const LogFilter& filter) {
  std::error_code error;
  std::filesystem::create_directories(log_dir, error);
  // A missing folder is an error for the caller, whereas a file that cannot be opened is only
  // reported on stderr by the sink.
  if (error) return std::unexpected(fmt::format("cannot create the log folder {}: {}", log_dir.string(), error.message()));

  const auto sink = std::make_shared<DailyFileSink>(log_dir, filter);
  const auto level = filter.most_verbose();
  auto base = std::make_shared<spdlog::logger>("", sink);
  base->set_level(level);
  spdlog::set_default_logger(base);
  // Loggers made before now (module statics) move to the file too.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    // Replaces the old sinks instead of adding to them, so events no longer go to the earlier
    // outputs.
    logger->sinks().assign(1, sink);
    logger->set_level(level);
  });

  // Once per process: a second hook would call itself as its predecessor.
  if (std::get_terminate() != terminate_with_log) previous_terminate = std::set_terminate(terminate_with_log);
  platform::install_crash_log((log_dir / "crash.log").string());
  return {};
}

std::string panic_description(std::optional<std::source_location> where, std::optional<std::string_view> message) {
  std::string text = where ? fmt::format("panicked at {}:{}:{}", where->file_name(), where->line(), where->column())
                           : std::string("panicked at an unknown place");
  if (message) text += fmt::format(":\n{}", *message);
  return text;
}

void log_panic(std::string_view description) {
  const auto log = velm::log::logger("velm_desktop_lib");
  // On Linux the main thread's id equals the process id.
  const bool main_thread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  std::string_view thread = main_thread ? "main" : current_thread_name();
  if (thread.empty()) thread = "unnamed";
  velm::log::error(*log, fmt::format("panic: {}", description), velm::log::kv("thread", thread));
}

}  // namespace velm::desktop
