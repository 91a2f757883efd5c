/*
 * Turns an AppError into a JSON object, code before message, written into the string the caller
 * passes.
 */
#include "velm/velm-commands/app_error.h"

#include "velm/shared-types/json_write.h"

namespace velm::commands {

void write_app_error(std::string& out, const AppError& error) {
  json::ObjectWriter object(out);
  object.string("code", error.code);
  object.string("message", error.message);
  object.close();
}

}  // namespace velm::commands
