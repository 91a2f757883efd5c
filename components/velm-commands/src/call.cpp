/*
 * Reads the arguments of one command call and words its rejections. Arguments::from parses the
 * text strictly first, and only if that fails parses it leniently and scans it for repeated keys.
 * Failures are stored there and surface later, when Arguments::find is asked for a key. Call then
 * wraps the reason in a text naming key and command. A Rejection holds finished JSON, either an
 * object made from an AppError or a bare string.
 */
#include "call.h"

#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>

#include "velm/shared-types/json_write.h"

namespace velm::commands {

namespace {

namespace bj = boost::json;

// Finds keys given twice in one object, for each member of the top-level
// object: the first repeat anywhere in that member's value. A member given
// twice keeps its last value, as the parsed arguments do.
struct RepeatFinder {
  // basic_parser requires these four limits of its handler. They come from the Boost.JSON value
  // types, so the scan is no stricter on size than a parsed value can be.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  std::vector<std::unordered_set<std::string>> open;  // the keys of each open object, outermost first
  std::string key;                                    // the key being read, across its parts
  std::string member;                                 // the top-level member being read
  std::map<std::string, std::string, std::less<>> repeats;

  // A handler returns true to let the parse go on. Only objects and keys matter here, so the other
  // events do nothing.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    // Boost.JSON hands over the last piece of a key here and earlier pieces through on_key_part,
    // so the key is whole only after this append.
    key.append(s.data(), s.size());
    // Top-level keys are not themselves checked: a second one starts its member afresh. In
    // {"a":{"x":1,"x":2},"a":{}} the first value records x under a, the second a erases that, and
    // a stays readable.
    if (open.size() == 1) {
      member = key;
      repeats.erase(member);
    } else if (!open.back().insert(key).second) {
      // try_emplace keeps the first repeat: if x and then y are repeated inside a, x is the one
      // reported.
      repeats.try_emplace(member, key);
    }
    // Without this the next key would be appended to this one.
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Per top-level member, its first repeated key; only called on text that
// parses.
std::map<std::string, std::string, std::less<>> repeated_keys(std::string_view text) {
  bj::parse_options options;
  // The default depth is 32. As the error is ignored, stopping early would silently lose the
  // repeats further on.
  options.max_depth = 128;  // no shallower than the argument parser
  bj::basic_parser<RepeatFinder> parser(options);
  bj::error_code ignored;
  parser.write_some(false, text.data(), text.size(), ignored);
  return std::move(parser.handler().repeats);
}

}  // namespace

Rejection reject(const AppError& error) {
  Rejection r;
  write_app_error(r.json, error);
  return r;
}

// Unlike reject, this writes a bare JSON string, with no code for the page to read.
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
  // Most texts have no repeated key and parse once.
  if (auto strict = json::parse_strict(*text)) {
    args.value_ = std::move(*strict);
    return args;
  }
  // A text that passes here but failed the strict parse is kept, and its repeats are charged to
  // single arguments; one that fails here too fails for every key.
  auto lenient = json::parse(*text);
  if (!lenient) {
    args.parse_failure_ = lenient.error().message;
    return args;
  }
  args.value_ = std::move(*lenient);
  args.repeats_ = repeated_keys(*text);
  return args;
}

// Checks go from the whole call down to the one key, so a repeat inside one argument leaves the
// others readable.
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
  if (const auto repeat = repeats_.find(key); repeat != repeats_.end()) {
    return std::unexpected(json::duplicate_field(repeat->second).message);
  }
  return found;
}

// Absence is recognised by the end of the message from find, so the two wordings must change
// together. A bytes payload, unparsable text or a repeated key does not match, and optional_arg
// still rejects those.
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
    // Appended as a JSON string, so the panic text gets its quotes: task 7 panicked with message
    // "boom".
    json::append_string(message, panic.message);
  }
  return AppError{"internal", std::move(message)};
}

}  // namespace velm::commands
