// What the command families share: taking a parameter or ending the body
// with its rejection, and the engine's AppError as a reply.
#pragma once

#include "../call.h"
#include "../log.h"
#include "../table.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"
#include "velm/shared-types/permission_kind.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-engine/engine.h"

// Binds `name` to the parameter `expr` yields, or returns its rejection.
#define VELM_TAKE(name, expr)                                              \
  auto name##_taken = (expr);                                              \
  if (!name##_taken) return std::unexpected(std::move(name##_taken.error())); \
  auto& name = *name##_taken

// The same inside a task body (a coroutine).
#define VELM_CO_TAKE(name, expr)                                              \
  auto name##_taken = (expr);                                                 \
  if (!name##_taken) co_return std::unexpected(std::move(name##_taken.error())); \
  auto& name = *name##_taken

namespace velm::commands {

inline auto take_engine(const Call& call) { return call.managed<engine::Engine>("engine"); }

// null on success, the AppError otherwise.
inline Reply reply_result(const engine::EngineResult& result) {
  if (!result) return std::unexpected(reject(result.error()));
  return reply_null();
}

// The desktop's sound settings, at its input devices for the microphone;
// "system_settings.unavailable" when the desktop has none to open.
inline std::expected<void, AppError> open_sound_settings(AppHandle& app, PermissionKind kind) {
  const auto page =
      kind == PermissionKind::microphone ? platform::SoundSettingsPage::input : platform::SoundSettingsPage::output;
  auto opened = app.open_sound_settings(page);
  if (opened) return {};
  velm::log::warn(commands_log(), "sound settings not opened", velm::log::kv("error", opened.error()));
  return std::unexpected(AppError{"system_settings.unavailable", std::move(opened.error())});
}

// A JSON array of `items`, each written by `write(out, item)`.
template <class Range, class Write>
std::string json_array(const Range& items, Write write) {
  std::string out;
  json::ArrayWriter array(out);
  for (const auto& item : items) write(array.item(), item);
  array.close();
  return out;
}

}  // namespace velm::commands
