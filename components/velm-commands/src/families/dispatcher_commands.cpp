// The small commands the dispatcher answers itself: one engine, updater or
// shell call each.
#include "support.h"
#include "velm/velm-commands/updater.h"

namespace velm::commands {

namespace {

// Uses the same texts as request_permission, so the front-end meets one spelling of each state.
void write_permission_state(json::ObjectWriter& object, std::string_view key, audio::PermissionState state) {
  object.string(key, audio::permission_state_text(state));
}

Reply get_session_snapshot(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  std::string out;
  // Writes the whole view, whereas the device checks take only its state.
  engine::write_session_view(out, engine->session_view());
  return out;
}

Reply set_push_to_talk(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  VELM_TAKE(pressed, call.arg<json::read_bool>("pressed"));
  // One command serves press and release: the flag is passed on as it came, and the caller has to
  // send both.
  engine->set_push_to_talk(pressed);
  return reply_null();
}

Reply set_original_volume(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  VELM_TAKE(percent, call.arg<json::read_u8>("percent"));
  engine->set_original_volume(percent);
  return reply_null();
}

Reply get_permissions(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  // One copy feeds both keys, so the two states in a reply come from the same reading.
  const engine::Permissions permissions = engine->permissions();
  std::string out;
  json::ObjectWriter object(out);
  write_permission_state(object, "microphone", permissions.microphone);
  write_permission_state(object, "systemAudio", permissions.system_audio);
  // The object must be closed before out is returned, or the JSON would lack its end.
  object.close();
  return out;
}

Reply get_accessibility_prefs(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  std::string out;
  audio::write_accessibility_prefs(out, engine->audio_backend()->accessibility_prefs());
  return out;
}

Reply get_update_state(Call& call) {
  // The updater comes from the managed state and not through the engine, so this command does not
  // need an engine to answer.
  VELM_TAKE(updater, call.managed<UpdaterState>("updater"));
  std::string out;
  write_update_state(out, updater->snapshot());
  return out;
}

Reply save_provider_credential(Call& call) {
  VELM_TAKE(engine, take_engine(call));
  VELM_TAKE(request, call.arg<deserialize_provider_credential_input>("request"));
  // The engine's result decides the reply: reply_result turns it, success or error, into the
  // answer.
  return reply_result(engine->save_provider_credential(request.id, request.field, request.value));
}

Reply quit_app(Call& call) {
  // Zero is the exit code for a normal end. The exit is only requested, and the command then goes
  // on to its reply.
  call.app().request_exit(0);
  return reply_null();
}

// This build bundles no driver: the virtual microphone is made at user level.
runtime::Async<Reply> get_driver_status(Call) {
  // The co_return makes this a coroutine although it awaits nothing, which is the form table.task
  // takes. The call is unnamed because the answer does not depend on it.
  co_return std::string(R"({"installedVersion":null,"bundledVersion":null,"needsReinstall":false})");
}

}  // namespace

void register_dispatcher_commands(CommandTable& table) {
  table.in_place("get_session_snapshot", get_session_snapshot);
  table.in_place("set_push_to_talk", set_push_to_talk);
  table.in_place("set_original_volume", set_original_volume);
  table.in_place("get_permissions", get_permissions);
  table.in_place("get_accessibility_prefs", get_accessibility_prefs);
  table.in_place("get_update_state", get_update_state);
  table.in_place("save_provider_credential", save_provider_credential);
  table.in_place("quit_app", quit_app);
  table.task("get_driver_status", get_driver_status);
}

}  // namespace velm::commands
