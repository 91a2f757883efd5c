/*
 * Hands out one spdlog logger per target name and builds the line format that shows the registered
 * thread name. A new logger shares the sinks of the default logger and is registered, so later
 * calls with the same name find it.
 */
#include "velm/shared-types/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "velm/shared-types/json_write.h"
#include "velm/shared-types/thread_name.h"

namespace velm::log {
namespace {

// %N: the full name of the logging thread from the registry.
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = current_thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadNameFlag>();
  }
};

std::mutex g_create_mutex;  // serializes the creation of target loggers

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern, which compiles the pattern with the flags known by
  // then.
  formatter->add_flag<ThreadNameFlag>('N');
  formatter->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%N] %n: %v");
  return formatter;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_create_mutex);
  // Another thread may have registered the name between the first lookup and the lock;
  // register_logger throws on a duplicate name.
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto made = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  // Copied once: calling set_level on the default logger object later does not change this logger.
  made->set_level(base->level());
  made->set_formatter(make_formatter());
  spdlog::register_logger(made);
  return made;
}

namespace detail {

void append_text_value(fmt::memory_buffer& out, std::string_view text) {
  std::string quoted;
  json::append_string(quoted, text);
  out.append(std::string_view(quoted));
}

}  // namespace detail
}  // namespace velm::log
