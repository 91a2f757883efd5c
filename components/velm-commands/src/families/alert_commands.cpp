// The active alerts and the actions their buttons run.
#include "session_commands.h"
#include "support.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/updater.h"

namespace velm::commands {

namespace {

// Argument of run_alert_action. The dismiss default only stands until the record is read: a failed
// read returns its error and not this struct.
struct AlertActionRequest {
  std::string alert_id;
  AlertAction action = AlertAction::dismiss;
};

// The field readers write straight into r, so r must outlive the read_record call. On failure the
// partly filled r is dropped and only the error travels on.
json::ReadResult<AlertActionRequest> read_action_request(const boost::json::value& v) {
  AlertActionRequest r;
  auto read = json::read_record(v, "AlertActionRequest",
                                {json::field<json::read_string>("alertId", r.alert_id),
                                 json::field<deserialize_alert_action>("action", r.action)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

// Sets the speak mode and nothing else; the other fields, such as listen, keep the defaults of a
// fresh ChannelUpdate.
engine::ChannelUpdate speak_mode_update(SpeakMode mode) {
  engine::ChannelUpdate update;
  update.speak_mode = mode;
  return update;
}

void show_main(const engine::Engine& engine, std::string route) {
  engine.emit(engine::UiCommand(engine::ui::ShowMain{std::move(route)}));
}

// The onboarding step that fixes what the alert reports.
std::string setup_route(const std::optional<Alert>& alert) {
  // The optional is tested before its kind is looked at, so an alert that is no longer active
  // falls through to the connect step, as do the kinds not named here.
  if (alert && std::holds_alternative<notice::PermissionMissing>(alert->kind)) return "/onboarding?step=permissions";
  if (alert && std::holds_alternative<notice::DriverNotInstalled>(alert->kind)) return "/onboarding?step=device";
  return "/onboarding?step=connect";
}

// Without an alert, or with one of another kind, there is no permission to read, and system_audio
// is the fallback. A PermissionMissing alert for the microphone gives the microphone's kind
// instead.
PermissionKind settings_kind(const std::optional<Alert>& alert) {
  const auto* missing = alert ? std::get_if<notice::PermissionMissing>(&alert->kind) : nullptr;
  return missing != nullptr ? missing->permission : PermissionKind::system_audio;
}

// Changes one setting in a copy; a failed save is logged and not answered.
template <class Change>
void change_setting(engine::Engine& engine, Change change) {
  // The callback edits only this copy; nothing takes effect until update_settings gets it.
  Settings settings = engine.current_settings();
  change(settings);
  if (auto updated = engine.update_settings(settings); !updated) {
    static const auto log = velm::log::logger("velm_engine::engine");
    velm::log::warn(*log, "failed to update settings", velm::log::kv("code", updated.error().code));
  }
}

// Restarts the running session behind the same gate as start_session.
runtime::Async<engine::EngineResult> restart_translation(AppHandle& app, engine::Engine& engine) {
  // The gate comes before the status check, so a pending mandatory update is the error reported
  // even when no session runs.
  if (auto gate = require_no_mandatory_update(app); !gate) co_return std::unexpected(std::move(gate.error()));
  const engine::SessionStatus status = engine.session_view().state.status;
  if (status != engine::SessionStatus::live && status != engine::SessionStatus::paused) {
    co_return std::unexpected(AppError{"session.not_running", "no session running"});
  }
  co_return co_await restart_session(engine, std::nullopt);
}

// Success means that run_alert_action may clear the alert, so an action that must keep it on
// failure has to return an error. Here only the restart and the system settings do so; the others
// end in the success at the bottom.
runtime::Async<engine::EngineResult> run_action(Call& call, engine::Engine& engine, AlertAction action,
                                                const std::optional<Alert>& alert) {
  switch (action) {
    // Neither choice changes anything here: the clearing of the alert in run_alert_action is the
    // whole effect.
    case AlertAction::dismiss:
    case AlertAction::keep_overlay_visible:
      break;
    case AlertAction::hide_overlay_while_sharing:
      // The setting covers later sharing, the hide_overlay call the present moment. As
      // change_setting only logs a failed save, the overlay is hidden either way.
      change_setting(engine, [](Settings& s) { s.overlay.hide_while_screen_sharing = true; });
      engine.hide_overlay();
      break;
    case AlertAction::move_overlay_to_other_display:
      engine.emit(engine::UiCommand(engine::ui::MoveOverlay{}));
      break;
    case AlertAction::restart_translation:
      co_return co_await restart_translation(call.app(), engine);
    case AlertAction::use_real_microphone:
      engine.set_channel(speak_mode_update(SpeakMode::off));
      show_main(engine, "/onboarding?step=connect");
      break;
    case AlertAction::open_system_settings:
      // Nothing opened: the alert stays, and the page says why.
      if (auto opened = open_sound_settings(call.app(), settings_kind(alert)); !opened) {
        co_return std::unexpected(std::move(opened.error()));
      }
      break;
    case AlertAction::show_setup_guide:
      show_main(engine, setup_route(alert));
      break;
    case AlertAction::resume_listen: {
      engine::ChannelUpdate update;
      update.listen = true;
      engine.set_channel(update);
      break;
    }
    case AlertAction::keep_continuous_speak:
      engine.set_channel(speak_mode_update(SpeakMode::continuous));
      break;
    case AlertAction::use_standard_voice:
      change_setting(engine, [](Settings& s) { s.voice_clone_enabled = false; });
      break;
    case AlertAction::open_provider_settings:
      show_main(engine, "/settings/account");
      break;
  }
  co_return engine::EngineResult{};
}

Reply get_active_alerts(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  std::vector<Alert> alerts = engine->active_alerts();
  // Sorted by id so that the reply does not depend on the order in which the engine hands the
  // alerts out.
  std::sort(alerts.begin(), alerts.end(), [](const Alert& a, const Alert& b) { return a.id < b.id; });
  return json_array(alerts, write_alert);
}

// The call is taken by value because the coroutine outlives its caller's statement; run_action
// then borrows call and alert from this frame, which lasts until the await is over.
runtime::Async<Reply> run_alert_action(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(request, call.arg<read_action_request>("request"));
  std::optional<Alert> alert;
  // An id that matches no active alert leaves alert empty. The action still runs, with the
  // fallbacks of setup_route and settings_kind.
  for (Alert& active : engine->active_alerts()) {
    if (active.id == request.alert_id) alert = std::move(active);
  }
  auto done = co_await run_action(call, *engine, request.action, alert);
  // Returning before clear_alert is what keeps the alert active after a failed action.
  if (!done) co_return std::unexpected(reject(done.error()));
  engine->clear_alert(request.alert_id);
  co_return reply_null();
}

}  // namespace

void register_alert_commands(CommandTable& table) {
  // Listing is a plain function and goes in place; an action may wait for a session restart, so it
  // is a coroutine and goes in as a task.
  table.in_place("get_active_alerts", get_active_alerts);
  table.task("run_alert_action", run_alert_action);
}

}  // namespace velm::commands
