// The one entry of every front-end call: a command name and its arguments,
// answered exactly once with a JSON value or a rejection.
//
//   Dispatcher dispatcher(app);
//   bool known = dispatcher.invoke_handler({
//       .command = "set_original_volume",
//       .arguments = std::string(R"({"percent":40})"),
//       .window = "main",
//       .reply = [](IpcReply r) { ... r.ok, r.json ... }});
//   // false: unknown name, not answered (the shell rejects it itself)
//
// Commands that run in place answer before invoke_handler returns; task
// commands answer from the async runtime when they end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velm::commands {

class AppHandle;
class CommandTable;

struct IpcReply {
  bool ok = true;    // resolve with `json`, or reject with it
  std::string json;  // one JSON value
};

// A call whose arguments came as raw bytes instead of a JSON object.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

struct IpcRequest {
  std::string command;                              // matched exactly
  std::variant<std::string, RawBytes> arguments;    // JSON text of the argument object
  std::string window;                               // label of the calling window
  std::move_only_function<void(IpcReply)> reply;    // called exactly once
};

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<AppHandle> app);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // True when the name is one of the program's commands; the request is
  // then answered (or will be, by its task).
  bool invoke_handler(IpcRequest request);

  // The program's command names, in table order.
  static std::vector<std::string_view> command_names();

 private:
  std::shared_ptr<AppHandle> app_;
  std::unique_ptr<CommandTable> table_;
};

// The shell's entry: takes the request by value.
bool dispatch_invoke(Dispatcher& dispatcher, IpcRequest request);

}  // namespace velm::commands
