// One command call in the hands of its body: the name, the calling window,
// the application handle, the managed objects and the strict argument
// reader that every command family shares.
//
//   Reply set_original_volume(Call& call) {
//     auto engine = call.managed<engine::Engine>("engine");
//     if (!engine) return std::unexpected(engine.error());
//     auto percent = call.arg<json::read_u8>("percent");
//     if (!percent) return std::unexpected(percent.error());
//     (*engine)->set_original_volume(*percent);
//     return reply_null();
//   }
//
// An argument that is missing or malformed is answered with the text
// "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "velm/shared-types/json_read.h"
#include "velm/velm-commands/app_error.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-commands/dispatcher.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::commands {

// A rejection value, already written as JSON: an AppError object or the
// JSON string of an argument-layer text.
struct Rejection {
  std::string json;
};
// Success: the reply value as JSON text.
using Reply = std::expected<std::string, Rejection>;

Rejection reject(const AppError& error);
Rejection reject_text(std::string_view text);
inline Reply reply_null() { return std::string("null"); }

// The arguments of one call as the reader sees them.
class Arguments {
 public:
  // Parses the JSON text; a key given twice in an object inside an
  // argument's value is kept as that argument's failure.
  static Arguments from(const std::variant<std::string, RawBytes>& raw);

  // The value under `key`, or the reason it cannot be read.
  std::expected<const boost::json::value*, std::string> find(std::string_view command, std::string_view key) const;

 private:
  bool bytes_ = false;
  std::optional<std::string> parse_failure_;  // the text did not parse at all
  boost::json::value value_;
  // Per top-level member, the first key given twice in one of its objects.
  std::map<std::string, std::string, std::less<>> repeats_;
};

class Call {
 public:
  Call(std::string command, Arguments arguments, std::string window, std::shared_ptr<AppHandle> app)
      : command_(std::move(command)), arguments_(std::move(arguments)), window_(std::move(window)), app_(std::move(app)) {}

  std::string_view command() const { return command_; }
  const std::string& window() const { return window_; }
  AppHandle& app() const { return *app_; }
  const std::shared_ptr<AppHandle>& app_ptr() const { return app_; }

  // The managed object of type T, registered under `key` for the texts.
  template <class T>
  std::expected<std::shared_ptr<T>, Rejection> managed(std::string_view key) const {
    std::shared_ptr<T> object = app_->managed().get<T>();
    if (!object) return std::unexpected(missing_state(key));
    return object;
  }

  // The argument `key` read by `Reader` (ReadResult<T>(const value&)).
  template <auto Reader>
  auto arg(std::string_view key) const -> std::expected<typename decltype(Reader(std::declval<const boost::json::value&>()))::value_type, Rejection> {
    auto found = arguments_.find(command_, key);
    if (!found) return std::unexpected(invalid_args(key, found.error()));
    auto read = Reader(**found);
    if (!read) return std::unexpected(invalid_args(key, read.error().message));
    return std::move(*read);
  }

  // As `arg`, but absent and null read as none.
  template <auto Reader>
  auto optional_arg(std::string_view key) const
      -> std::expected<std::optional<typename decltype(Reader(std::declval<const boost::json::value&>()))::value_type>, Rejection> {
    auto found = arguments_.find(command_, key);
    if (!found && absent_key(key)) return std::nullopt;
    if (!found) return std::unexpected(invalid_args(key, found.error()));
    if ((*found)->is_null()) return std::nullopt;
    auto read = Reader(**found);
    if (!read) return std::unexpected(invalid_args(key, read.error().message));
    return std::optional(std::move(*read));
  }

  Rejection invalid_args(std::string_view key, std::string_view reason) const;

 private:
  Rejection missing_state(std::string_view key) const;
  bool absent_key(std::string_view key) const;

  std::string command_;
  Arguments arguments_;
  std::string window_;
  std::shared_ptr<AppHandle> app_;
};

// The failure text of a blocking job: "task {id} panicked with message
// \"...\"" (or "task {id} panicked" without a text), as code "internal".
AppError join_error_to_app_error(std::uint64_t task_id, const runtime::Panic& panic);

// Runs `job` on the blocking pool; a job that throws becomes the AppError
// "internal" with its task's text.
template <class F, class R = std::invoke_result_t<F&>>
runtime::Async<std::expected<R, AppError>> run_blocking_step(F job) {
  static std::atomic<std::uint64_t> next_id{1};
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  // Named, not a temporary of the co_await expression (GCC 12).
  auto running = runtime::run_blocking(std::move(job));
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(join_error_to_app_error(id, result.error()));
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, AppError>{};
  } else {
    co_return std::move(*result);
  }
}

// The AppError as a rejection, or the reply value written by `write`.
template <class T, class Write>
Reply reply_with(const std::expected<T, AppError>& result, Write write) {
  if (!result) return std::unexpected(reject(result.error()));
  std::string out;
  write(out, *result);
  return out;
}

}  // namespace velm::commands
