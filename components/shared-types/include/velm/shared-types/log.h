// Logging facade over spdlog: one logger per module target, short
// lower-case messages followed by named fields, secrets redacted.
//
// Usage:
//   static const auto log = velm::log::logger("velm_engine::engine");
//   velm::log::info(*log, "stream open", velm::log::kv("side", "them"),
//                   velm::log::kv("rate", 48000));
//   // -> "stream open side=\"them\" rate=48000"
//   velm::log::warn(*log, "sign-in failed", velm::log::kv("token", velm::log::Secret{token}));
//   // -> "sign-in failed token=<redacted>"
//
// Loggers take the sinks and level that spdlog's default logger has when
// they are first made, so set the sinks up before the first `logger`; the log
// pattern names the thread by its full registered name (thread_name.h).
// Text values are written in double quotes with JSON escapes, so that a line
// always splits back into fields; numbers, booleans and other values are
// written as their display text.
#pragma once

#include <spdlog/logger.h>

#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace velm::log {

// The logger of a module target such as "velm_engine::engine", made on first
// use. Keep the pointer: each call looks the target up.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The program's log line layout: time, level, full thread name, target,
// message. Loggers made by `logger` use it.
std::unique_ptr<spdlog::formatter> make_formatter();

// A secret (token, key, password): only "<redacted>" is ever printed.
struct Secret {
  std::string_view value;
};

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

// A named field of a log event.
template <class T>
Field<T> kv(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

namespace detail {

void append_text_value(fmt::memory_buffer& out, std::string_view text);

template <class T>
void append_field(fmt::memory_buffer& out, const Field<T>& field) {
  out.push_back(' ');
  out.append(field.name);
  out.push_back('=');
  if constexpr (std::same_as<T, Secret>) {
    out.append(std::string_view("<redacted>"));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    append_text_value(out, std::string_view(field.value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", field.value);
  }
}

template <class... Fields>
void emit(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message,
          const Fields&... fields) {
  if (!log.should_log(level)) return;
  fmt::memory_buffer line;
  line.append(message);
  (append_field(line, fields), ...);
  log.log(level, std::string_view(line.data(), line.size()));
}

}  // namespace detail

template <class... Fields>
void error(spdlog::logger& log, std::string_view message, const Fields&... fields) {
  detail::emit(log, spdlog::level::err, message, fields...);
}
template <class... Fields>
void warn(spdlog::logger& log, std::string_view message, const Fields&... fields) {
  detail::emit(log, spdlog::level::warn, message, fields...);
}
template <class... Fields>
void info(spdlog::logger& log, std::string_view message, const Fields&... fields) {
  detail::emit(log, spdlog::level::info, message, fields...);
}
template <class... Fields>
void debug(spdlog::logger& log, std::string_view message, const Fields&... fields) {
  detail::emit(log, spdlog::level::debug, message, fields...);
}
template <class... Fields>
void trace(spdlog::logger& log, std::string_view message, const Fields&... fields) {
  detail::emit(log, spdlog::level::trace, message, fields...);
}

}  // namespace velm::log

// A secret formatted on its own also prints only "<redacted>".
template <>
struct fmt::formatter<velm::log::Secret> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const velm::log::Secret&, Context& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};
