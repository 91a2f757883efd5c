#include "velm/velm-commands/updater.h"

#include <array>
#include <string_view>

#include "velm/shared-types/json_write.h"
#include "velm/velm-commands/app_handle.h"

namespace velm::commands {

namespace {
constexpr std::array<std::string_view, 6> kStatusTexts = {"idle",  "checking", "upToDate",
                                                          "downloading", "ready", "failed"};
}

void write_update_state(std::string& out, const UpdateState& state) {
  json::ObjectWriter object(out);
  object.string("status", kStatusTexts[static_cast<std::size_t>(state.status)]);
  object.string("currentVersion", state.current_version);
  if (state.available) {
    json::ObjectWriter available = object.object("available");
    available.string("version", state.available->version);
    available.string("notes", state.available->notes);
    available.optional_string("pubDate", state.available->pub_date);
    available.boolean("mandatory", state.available->mandatory);
    available.close();
  } else {
    object.null("available");
  }
  if (state.progress) {
    object.f64("progress", *state.progress);
  } else {
    object.null("progress");
  }
  object.optional_u64("lastCheckedMs", state.last_checked_ms);
  object.optional_string("errorCode", state.error_code);
  object.boolean("enabled", state.enabled);
  object.close();
}

std::expected<void, AppError> require_no_mandatory_update(AppHandle& app) {
  const std::shared_ptr<UpdaterState> updater = app.managed().get<UpdaterState>();
  if (!updater) return {};
  const UpdateState state = updater->snapshot();
  if (state.available && state.available->mandatory) {
    return std::unexpected(AppError{"app.update_required", "a mandatory update must be installed before translating"});
  }
  return {};
}

}  // namespace velm::commands
