/*
 * Connects the pages to the native side: it answers their command calls and serves their files. A
 * call passes the origin check, then the capability check, and then goes to the dispatcher, whose
 * reply travels back through the call's own reply function. A refusal at any of these stages is
 * answered with a JSON string, so the page is not left waiting. File requests take a separate path
 * through the embedded assets, and HTML gets its content security policy there.
 */
#include "velm/desktop/bridge.h"

#include <array>
#include <utility>

#include "velm/desktop/app_config.h"
#include "velm/desktop/capability.h"
#include "velm/desktop/csp.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/dispatcher.h"

namespace velm::desktop {

namespace {

spdlog::logger& bridge_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::bridge");
  return *log;
}

void reject_with_text(PageCall& call, std::string_view text) {
  std::string json;
  json::append_string(json, text);
  call.reply(false, std::move(json));
}

}  // namespace

// The character after the origin must be a slash or the end. A longer host or port that merely
// begins with the same text leaves a rest such as ".example" or "1" and is refused.
bool is_own_page(std::string_view document_url) {
  if (!document_url.starts_with(page_origin)) return false;
  const std::string_view rest = document_url.substr(page_origin.size());
  return rest.empty() || rest.front() == '/';
}

std::function<void(PageCall)> make_ipc_handler(std::shared_ptr<commands::Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](PageCall call) {
    if (!is_own_page(call.document_url)) {
      // The address stays out of the log: it may carry anything.
      velm::log::warn(bridge_log(), "call from a foreign page refused", velm::log::kv("window", call.window),
                      velm::log::kv("command", call.command));
      reject_with_text(call, "calls are accepted only from the program's own pages");
      return;
    }
    // The page counts as local because is_own_page has passed above. Only a refusal matters here:
    // an accepted call goes to the dispatcher whichever route is returned.
    if (auto route = check_call(app_capability(), call.window, true, call.command); !route) {
      reject_with_text(call, route.error().message);
      return;
    }
    // The reply function can be moved but not copied, yet both the request and the not-found
    // branch below need it, so they share it.
    auto reply = std::make_shared<std::move_only_function<void(bool, std::string)>>(std::move(call.reply));
    // Kept for the not-found message, which is built after the request has been handed over.
    const std::string command = call.command;
    const bool known = dispatcher->invoke_handler(commands::IpcRequest{
        .command = call.command,
        .arguments = std::move(call.args_json),
        .window = std::move(call.window),
        .reply = [reply](commands::IpcReply r) { (*reply)(r.ok, std::move(r.json)); }});
    if (!known) {
      std::string json;
      json::append_string(json, "Command " + command + " not found");
      (*reply)(false, std::move(json));
    }
  };
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<PageResponse> serve_page(const EmbeddedAssets& assets, std::string_view path) {
  // From here on the key is used and not the path, so "/" also gets the type and script hashes of
  // index.html.
  const std::string_view key = path == "/" ? std::string_view("/index.html") : path;
  auto body = assets.get(key);
  if (!body) return std::nullopt;
  PageResponse response{std::move(*body), std::string(mime_type_for(key)), {}};
  if (response.mime_type == "text/html") {
    const std::vector<std::string_view> hashes = assets.script_hashes(key);
    response.csp = compose_page_csp(content_security_policy, hashes, {});
  }
  return response;
}

}  // namespace velm::desktop
