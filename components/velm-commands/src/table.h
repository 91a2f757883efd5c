// The program's 54 commands: where each runs and, once its family has
// registered it, its body. A name without a body answers the AppError
// "internal" naming the command.
//
// A command family is one file in src/families/ with one function
//   void register_<family>_commands(CommandTable& table);
// listed once in families.def; the function registers each of its bodies.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>
#include <vector>
#include <functional>
#include <optional>
#include <string_view>

#include "call.h"

namespace velm::commands {

enum class Runs : unsigned char { in_place, task };

struct CommandSpec {
  std::string_view name;
  Runs runs;
};

using InPlaceBody = std::function<Reply(Call&)>;
using TaskBody = std::function<runtime::Async<Reply>(Call)>;

class CommandTable {
 public:
  CommandTable();

  // Registers a body; the name must be in the table with that way to run.
  void in_place(std::string_view name, InPlaceBody body);
  void task(std::string_view name, TaskBody body);

  // The index of `name` (exact bytes), or none.
  std::optional<std::size_t> find(std::string_view name) const;
  const CommandSpec& spec(std::size_t index) const;
  const InPlaceBody& in_place_body(std::size_t index) const { return in_place_[index]; }
  const TaskBody& task_body(std::size_t index) const { return task_[index]; }

  static std::span<const CommandSpec> specs();

 private:
  std::size_t index_of(std::string_view name, Runs runs) const;
  std::vector<InPlaceBody> in_place_;
  std::vector<TaskBody> task_;
};

}  // namespace velm::commands
