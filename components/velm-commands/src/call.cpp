#include "call.h"

#include "velm/shared-types/json_write.h"

namespace velm::commands {

namespace {

namespace bj = boost::json;

constexpr std::string_view kDuplicatePrefix = "duplicate field `";

// Whether an object anywhere in `v` has the member `key`.
bool contains_key(const bj::value& v, std::string_view key) {
  if (const bj::object* object = v.if_object()) {
    if (object->contains(key)) return true;
    for (const auto& member : *object) {
      if (contains_key(member.value(), key)) return true;
    }
  } else if (const bj::array* array = v.if_array()) {
    for (const bj::value& item : *array) {
      if (contains_key(item, key)) return true;
    }
  }
  return false;
}

}  // namespace

Rejection reject(const AppError& error) {
  Rejection r;
  write_app_error(r.json, error);
  return r;
}

Rejection reject_text(std::string_view text) {
  Rejection r;
  json::append_string(r.json, text);
  return r;
}

Arguments Arguments::from(const std::variant<std::string, RawBytes>& raw) {
  Arguments args;
  const std::string* text = std::get_if<std::string>(&raw);
  if (text == nullptr) {
    args.bytes_ = true;
    return args;
  }
  auto strict = json::parse_strict(*text);
  if (strict) {
    args.value_ = std::move(*strict);
    return args;
  }
  const std::string& failure = strict.error().message;
  auto lenient = json::parse(*text);
  if (!lenient) {
    args.parse_failure_ = lenient.error().message;
    return args;
  }
  // A repeated key: the record reader of the argument holding it reports
  // it; a repeated argument key keeps its last value.
  if (failure.starts_with(kDuplicatePrefix) && failure.ends_with('`')) {
    args.duplicate_ = failure.substr(kDuplicatePrefix.size(), failure.size() - kDuplicatePrefix.size() - 1);
  }
  args.value_ = std::move(*lenient);
  return args;
}

std::expected<const bj::value*, std::string> Arguments::find(std::string_view command, std::string_view key) const {
  if (bytes_) {
    return std::unexpected("command " + std::string(command) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  }
  if (parse_failure_) return std::unexpected(*parse_failure_);
  const bj::object* object = value_.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  if (found == nullptr) {
    return std::unexpected("command " + std::string(command) + " missing required key " + std::string(key));
  }
  if (!duplicate_.empty() && contains_key(*found, duplicate_)) {
    return std::unexpected(json::duplicate_field(duplicate_).message);
  }
  return found;
}

bool Call::absent_key(std::string_view key) const {
  auto found = arguments_.find(command_, key);
  return !found && found.error().ends_with(" missing required key " + std::string(key));
}

Rejection Call::invalid_args(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command_).append("`: ").append(reason);
  return reject_text(text);
}

Rejection Call::missing_state(std::string_view key) const {
  std::string text = "state `";
  text.append(key).append("` is not managed for command `").append(command_).append("`");
  return reject_text(text);
}

AppError join_error_to_app_error(std::uint64_t task_id, const runtime::Panic& panic) {
  std::string message = "task " + std::to_string(task_id) + " panicked";
  if (!panic.message.empty()) {
    message += " with message ";
    json::append_string(message, panic.message);
  }
  return AppError{"internal", std::move(message)};
}

}  // namespace velm::commands
