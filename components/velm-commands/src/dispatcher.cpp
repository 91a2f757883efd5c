/*
 * Routes an IPC request to the body registered for its command and sends back the answer. The
 * constructor lets each family listed in families.def fill the table; invoke_handler then looks up
 * the name and either runs the body at once or spawns run_task on the runtime. Both ways read the
 * arguments into a Call and end in answer, which passes on the JSON with a success flag.
 */
#include "velm/velm-commands/dispatcher.h"

#include <exception>

#include "table.h"
#include "velm/velm-runtime/wait.h"

namespace velm::commands {

// families.def is included twice: here each entry declares a registration function, in the
// constructor it calls it.
#define VELM_COMMAND_FAMILY(family) void family(CommandTable& table);
#include "families.def"
#undef VELM_COMMAND_FAMILY

namespace {

void answer(std::move_only_function<void(IpcReply)>& reply, Reply result) {
  if (result) {
    reply(IpcReply{true, std::move(*result)});
  } else {
    reply(IpcReply{false, std::move(result.error().json)});
  }
}

Reply not_registered(std::string_view command) {
  return std::unexpected(reject(AppError{"internal", "command " + std::string(command) + " is not registered"}));
}

// Parameters are taken by value because the coroutine outlives invoke_handler; its frame then owns
// body, request and application.
runtime::Async<void> run_task(TaskBody body, IpcRequest request, std::shared_ptr<AppHandle> app) {
  Call call(request.command, Arguments::from(request.arguments), std::move(request.window), std::move(app));
  Reply result;
  try {
    runtime::Async<Reply> pending = body(std::move(call));  // named: see run_blocking
    result = co_await std::move(pending);
  } catch (...) {
    // The runtime's own stop unwinds the task unanswered; any other escape
    // is a fault of the body, still answered so the page does not hang.
    if (runtime::is_abort(std::current_exception())) throw;
    result = std::unexpected(reject(AppError{"internal", "command " + request.command + " failed unexpectedly"}));
  }
  // Outside the try block, so an exception from the reply callback cannot lead to a second answer.
  answer(request.reply, std::move(result));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppHandle> app) : app_(std::move(app)), table_(std::make_unique<CommandTable>()) {
#define VELM_COMMAND_FAMILY(family) family(*table_);
#include "families.def"
#undef VELM_COMMAND_FAMILY
}

Dispatcher::~Dispatcher() = default;

std::vector<std::string_view> Dispatcher::command_names() {
  std::vector<std::string_view> names;
  for (const CommandSpec& spec : CommandTable::specs()) names.push_back(spec.name);
  return names;
}

// False means the name is unknown and the reply was not used. A name that has a spec but no body
// is still handled: it gets a rejection and true.
bool Dispatcher::invoke_handler(IpcRequest request) {
  const std::optional<std::size_t> index = table_->find(request.command);
  if (!index) return false;
  if (table_->spec(*index).runs == Runs::task) {
    const TaskBody& body = table_->task_body(*index);
    if (!body) {
      answer(request.reply, not_registered(request.command));
      return true;
    }
    app_->runtime().spawn(run_task(body, std::move(request), app_));
    return true;
  }
  const InPlaceBody& body = table_->in_place_body(*index);
  if (!body) {
    answer(request.reply, not_registered(request.command));
    return true;
  }
  Call call(request.command, Arguments::from(request.arguments), std::move(request.window), app_);
  answer(request.reply, body(call));
  return true;
}

bool dispatch_invoke(Dispatcher& dispatcher, IpcRequest request) { return dispatcher.invoke_handler(std::move(request)); }

}  // namespace velm::commands
