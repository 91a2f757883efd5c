// The failure of every IPC command: {code, message}, written to the front-end
// as the object {"code":"...","message":"..."}.
//
//   AppError e{"session.not_running", "no session running"};
//   std::string json; write_app_error(json, e);
#pragma once

#include <string>

#include "velm/shared-types/session_view.h"

namespace velm::commands {

// The same record the engine answers with; codes are "family.reason" or
// one of "not_found", "invalid_argument", "internal".
using AppError = CodedError;

// Appends {"code":...,"message":...}.
void write_app_error(std::string& out, const AppError& error);

}  // namespace velm::commands
