#include "bridge_message.h"

#include <array>
#include <cmath>
#include <optional>

#include <boost/json/value.hpp>

#include "velm/shared-types/json_read.h"

namespace velm::desktop::gtk {
namespace {

using namespace std::string_view_literals;

struct OpName {
  std::string_view page;     // as the page's script sends it
  std::string_view command;  // as the capability names it
  bool takes_numbers;
};

// Indexed by WindowOp.
constexpr std::array<OpName, 7> op_names = {{
    {"scaleFactor", "shell:window.scale_factor", false},
    {"outerPosition", "shell:window.outer_position", false},
    {"outerSize", "shell:window.outer_size", false},
    {"setSize", "shell:window.set_size", true},
    {"setPosition", "shell:window.set_position", true},
    {"startDragging", "shell:window.start_dragging", false},
    {"toggleMaximize", "shell:window.toggle_maximize", false},
}};

constexpr std::string_view json_space = " \t\n\r";

std::size_t skip_space(std::string_view text, std::size_t at) {
  const std::size_t next = text.find_first_not_of(json_space, at);
  return next == std::string_view::npos ? text.size() : next;
}

// The end of the string that opens at `at`.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// The end of the value that starts at `at`.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (text[at] == '"') return skip_string(text, at);
  // A number or a literal ends where its object goes on.
  if (text[at] != '{' && text[at] != '[') return text.find_first_of(",}" " \t\n\r", at);
  std::size_t depth = 0;
  do {
    const char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++at;
  } while (depth > 0);
  return at;
}

// The text of the top-level object's member `key` as the page wrote it (the
// last one when it is given twice, as the parsed message has it). `text`
// is an object that has parsed.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t at = skip_space(text, 0) + 1;  // past '{'
  for (;;) {
    at = skip_space(text, at);
    if (text[at] == '}') return found;
    const std::size_t key_end = skip_string(text, at);
    const auto name = velm::json::parse(text.substr(at, key_end - at));
    at = skip_space(text, skip_space(text, key_end) + 1);  // past ':'
    const std::size_t value_end = skip_value(text, at);
    if (name && name->is_string() && name->get_string() == key) found = text.substr(at, value_end - at);
    at = skip_space(text, value_end);
    if (text[at] == ',') ++at;
  }
}

// The arguments go to the dispatcher as the page wrote them: its reader
// refuses a key given twice, and tells the page which key of a call that
// is not an object is missing.
std::expected<BridgeMessage, std::string> read_invoke(std::string_view text, const boost::json::object& message) {
  const auto* command = message.if_contains("command");
  if (command == nullptr || !command->is_string() || command->as_string().empty()) {
    return std::unexpected("invoke without a command name");
  }
  const std::optional<std::string_view> args = member_text(text, "args");
  return InvokeMessage{std::string(command->as_string()), std::string(args.value_or("{}"))};
}

std::expected<double, std::string> read_number(const boost::json::object& message,
                                               std::string_view key) {
  const auto* value = message.if_contains(key);
  if (value == nullptr) return std::unexpected(std::string("missing ") + std::string(key));
  auto number = velm::json::read_f64(*value);
  if (!number || !std::isfinite(*number)) {
    return std::unexpected(std::string(key) + " is not a finite number");
  }
  return *number;
}

std::expected<BridgeMessage, std::string> read_window(const boost::json::object& message) {
  const auto* op = message.if_contains("op");
  if (op == nullptr || !op->is_string()) return std::unexpected("window message without an op");
  const std::string_view name = op->as_string();
  for (std::size_t i = 0; i < op_names.size(); ++i) {
    if (op_names[i].page != name) continue;
    WindowMessage window{static_cast<WindowOp>(i)};
    if (op_names[i].takes_numbers) {
      auto a = read_number(message, "a");
      if (!a) return std::unexpected(a.error());
      auto b = read_number(message, "b");
      if (!b) return std::unexpected(b.error());
      window.a = *a;
      window.b = *b;
    }
    return window;
  }
  return std::unexpected("unknown window op");
}

std::expected<BridgeMessage, std::string> read_listen(const boost::json::object& message, bool listening) {
  const auto* event = message.if_contains("event");
  if (event == nullptr || !event->is_string() || event->as_string().empty()) {
    return std::unexpected("listen without an event name");
  }
  if (event->as_string().size() > max_event_name) return std::unexpected("event name too long");
  return ListenMessage{std::string(event->as_string()), listening};
}

}  // namespace

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
  auto parsed = velm::json::parse(text);
  if (!parsed) return std::unexpected("unreadable message: " + parsed.error().message);
  if (!parsed->is_object()) return std::unexpected("message is not an object");
  const auto& message = parsed->as_object();
  const auto* kind = message.if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return std::unexpected("message without a kind");
  if (kind->as_string() == "invoke") return read_invoke(text, message);
  if (kind->as_string() == "window") return read_window(message);
  if (kind->as_string() == "listen") return read_listen(message, true);
  if (kind->as_string() == "unlisten") return read_listen(message, false);
  return std::unexpected("unknown message kind");
}

std::string_view window_op_command(WindowOp op) {
  return op_names[static_cast<std::size_t>(op)].command;
}

std::string bridge_reply(bool ok, std::string_view json) {
  std::string reply;
  reply.reserve(json.size() + 20);
  reply.append(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)");
  reply.append(json.empty() ? "null"sv : json);
  reply.push_back('}');
  return reply;
}

}  // namespace velm::desktop::gtk
