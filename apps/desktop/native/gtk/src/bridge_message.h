// What a page sends over the bridge, and the text it gets back. Free of GTK
// so that the reader can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace velm::desktop::gtk {

// `invoke`: one of the program's commands, for the dispatcher.
struct InvokeMessage {
  std::string command;
  std::string args_json;  // the page's own text of "args"; "{}" without them
};

// The page's own-window operations, answered by the shell itself.
enum class WindowOp : std::uint8_t {
  scale_factor,
  outer_position,
  outer_size,
  set_size,       // logical
  set_position,   // logical
  start_dragging,
  toggle_maximize,
};

struct WindowMessage {
  WindowOp op;
  double a = 0;  // width or x
  double b = 0;  // height or y
};

// `listen` / `unlisten`: the page gained its first listener for an event or
// lost its last one; the shell sends a window only the events it listens to.
struct ListenMessage {
  std::string event;
  bool listening;
};

// Event names are short words of the program's own table.
inline constexpr std::size_t max_event_name = 128;

using BridgeMessage = std::variant<InvokeMessage, WindowMessage, ListenMessage>;

// Reads one message text:
//   {"kind":"invoke","command":"get_settings","args":{...}}
//   {"kind":"window","op":"setSize","a":820,"b":240}
//   {"kind":"listen","event":"session:segment"}  (or "unlisten")
// The error names what was wrong, for the log and the page's rejection.
std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text);

// The shell's own command name of a window operation, as the capability
// names it ("shell:window.set_size").
std::string_view window_op_command(WindowOp op);

// The reply text the page's script resolves or rejects with.
std::string bridge_reply(bool ok, std::string_view json);

}  // namespace velm::desktop::gtk
