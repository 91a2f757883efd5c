/*
 * Builds the scripted backend's error and profile bodies as JSON text, and makes a route without a
 * script answer 404.
 */
#include "account_server.h"

namespace velm::account::loopback {

namespace {

// Escapes quotes and backslashes but no control characters, so callers must pass text without line
// breaks.
std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

Reply Reply::error(unsigned status, std::string_view code) {
  return json(status, "{\"error\":{\"code\":" + json_quoted(code) + "}}");
}

std::string me_json(std::string_view id, std::string_view name) {
  return "{\"id\":" + json_quoted(id) + ",\"name\":" + json_quoted(name) + "}";
}

AccountServer::AccountServer() {
  fallback([](const loopback_http::Request&) { return Reply::error(404, "not_scripted"); });
}

}  // namespace velm::account::loopback
