// Permissions, output devices, the four device checks and the meeting-app
// scan. Device queries block, so they run on the blocking pool.
#include "support.h"
#include "velm/shared-types/log.h"
#include "velm/velm-audio/error.h"

namespace velm::commands {

namespace {

// The enumerator values index kCheckStateTexts, so a new state needs its text at the same
// position: warning is 1 and reads "warning".
enum class CheckState : std::uint8_t { ok, warning, error, unknown };
constexpr std::array<std::string_view, 4> kCheckStateTexts = {"ok", "warning", "error", "unknown"};

// One check's answer. The detail is a dotted key such as "output.headphones", not a sentence, and
// a check that has nothing to add leaves it empty.
struct DeviceCheck {
  CheckState state = CheckState::unknown;
  std::optional<std::string> name;
  std::optional<std::string> detail;
};

// device_status and no_sound_server_status fill these by position, so reordering the fields would
// silently swap the checks, which all have one type.
struct DeviceStatus {
  DeviceCheck microphone, output, meeting_audio, virtual_mic;
};

// Brings an audio error into the AppError form that reject takes, keeping its code and its display
// text.
AppError from_audio(const audio::AudioError& error) {
  return AppError{std::string(audio::audio_error_code(error)), audio::audio_error_display(error)};
}

// The nested object is closed here, before the caller writes its next key to the outer one;
// otherwise the two would interleave in the same output.
void write_device_check(json::ObjectWriter& object, std::string_view key, const DeviceCheck& check) {
  json::ObjectWriter inner = object.object(key);
  inner.string("state", kCheckStateTexts[static_cast<std::size_t>(check.state)]);
  inner.optional_string("name", check.name);
  inner.optional_string("detail", check.detail);
  inner.close();
}

void write_device_status(std::string& out, const DeviceStatus& status) {
  json::ObjectWriter object(out);
  write_device_check(object, "microphone", status.microphone);
  write_device_check(object, "output", status.output);
  write_device_check(object, "meetingAudio", status.meeting_audio);
  write_device_check(object, "virtualMic", status.virtual_mic);
  object.close();
}

// A denied permission outranks a missing device, since it is the first thing to put right. Other
// permission states do not fail the check: with a microphone in the report they still give ok.
DeviceCheck microphone_check(const audio::DeviceReport& report, audio::PermissionState permission) {
  if (permission == audio::PermissionState::Denied) return {CheckState::error, std::nullopt, "microphone.permissionDenied"};
  if (!report.microphone) return {CheckState::error, std::nullopt, "microphone.missing"};
  return {CheckState::ok, report.microphone, std::nullopt};
}

DeviceCheck output_check(const audio::DeviceReport& report) {
  // Three cases: empty means that the kind of output is not known and gives ok without a detail,
  // true gives ok with the headphones detail, and false gives the echo warning. The empty case
  // must be tested before the value is read.
  if (!report.output_is_headphones) return {CheckState::ok, report.output, std::nullopt};
  if (*report.output_is_headphones) return {CheckState::ok, report.output, "output.headphones"};
  return {CheckState::warning, report.output, "output.speakersEchoRisk"};
}

std::optional<std::string> meeting_name(const engine::SessionSnapshot& session) {
  // The name is wrapped in std::optional because both arms of the conditional need a common type
  // with std::nullopt.
  return session.meeting ? std::optional(session.meeting->name) : std::nullopt;
}

// Takes the engine's alerts as the evidence. A PermissionMissing alert for another permission does
// not count, and an empty list gives false.
bool system_audio_missing(const std::vector<Alert>& alerts) {
  return std::any_of(alerts.begin(), alerts.end(), [](const Alert& alert) {
    const auto* missing = std::get_if<notice::PermissionMissing>(&alert.kind);
    return missing != nullptr && missing->permission == PermissionKind::system_audio;
  });
}

// A running session answers from its own state and alerts, anything else from the meeting apps the
// engine already holds. A paused session with a system_audio alert, for example, gives a warning
// with "meetingAudio.silent".
DeviceCheck meeting_audio_check(const engine::Engine& engine, const engine::SessionSnapshot& session) {
  if (session.status == engine::SessionStatus::live || session.status == engine::SessionStatus::paused) {
    if (system_audio_missing(engine.active_alerts())) {
      return {CheckState::warning, meeting_name(session), "meetingAudio.silent"};
    }
    return {CheckState::ok, meeting_name(session), "meetingAudio.receiving"};
  }
  // No new scan is started here. The first app in a call supplies the name; when none is in a call
  // the state is unknown, with the same idle detail.
  for (const audio::MeetingApp& app : engine.last_meeting_apps()) {
    if (app.in_call) return {CheckState::ok, app.name, "meetingAudio.idle"};
  }
  return {CheckState::unknown, std::nullopt, "meetingAudio.idle"};
}

DeviceCheck virtual_mic_check(const audio::DeviceReport& report, const engine::SessionSnapshot& session) {
  // The tests run from worst to best: without the cable the other answers mean nothing, and only a
  // cable that is ready but unread reaches the warning at the end.
  if (!report.cable_ready) return {CheckState::error, std::nullopt, "virtualMic.notInstalled"};
  // Named by the program that records from it; the pages name the role when the server does not say.
  if (report.virtual_mic_in_use) return {CheckState::ok, report.virtual_mic_reader, "virtualMic.inUse"};
  return {CheckState::warning, meeting_name(session), "virtualMic.notSelected"};
}

// Without a sound server no device can be known, nor any meeting audio come:
// every check gives that reason, and the virtual microphone still reads as not
// installed, which is what leads the user to its set-up step.
DeviceStatus no_sound_server_status(const engine::SessionSnapshot& session) {
  // The meeting is named only while a session is live or paused, so a name left in an ended
  // session's snapshot is not shown.
  const bool running = session.status == engine::SessionStatus::live || session.status == engine::SessionStatus::paused;
  return DeviceStatus{{CheckState::error, std::nullopt, "microphone.noSoundServer"},
                      {CheckState::error, std::nullopt, "output.noSoundServer"},
                      {CheckState::error, running ? meeting_name(session) : std::nullopt, "meetingAudio.noSoundServer"},
                      {CheckState::error, std::nullopt, "virtualMic.notInstalled"}};
}

// The shared pointer is taken by value so that the engine stays alive while the coroutine is
// suspended.
runtime::Async<DeviceStatus> device_status(std::shared_ptr<engine::Engine> engine) {
  // The job captures its own copy of this pointer, so the backend lives as long as the query does
  // on the pool.
  std::shared_ptr<audio::AudioBackend> backend = engine->audio_backend();
  // Jobs are named before the co_await: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto query = [backend] { return backend->device_report(); };
  auto queried = co_await run_blocking_step(std::move(query));
  // A failed query does not fail the command: it is logged, and the checks then run on this
  // default-built report.
  audio::DeviceReport report;
  if (queried) {
    report = std::move(*queried);
  } else {
    velm::log::warn(commands_log(), "device query failed", velm::log::kv("error", queried.error().message));
  }
  // Permission and session are read after the wait, so they are as fresh as the device report they
  // are combined with.
  const audio::PermissionState microphone = engine->permissions().microphone;
  const engine::SessionSnapshot session = engine->session_view().state;
  // Has to come before the four checks, which would otherwise give their own reasons for devices
  // that nobody could list.
  if (report.no_sound_server) co_return no_sound_server_status(session);
  co_return DeviceStatus{microphone_check(report, microphone), output_check(report),
                         meeting_audio_check(*engine, session), virtual_mic_check(report, session)};
}

runtime::Async<Reply> get_device_status(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  // Named before the co_await for the reason given in device_status.
  runtime::Async<DeviceStatus> checking = device_status(engine);
  const DeviceStatus status = co_await std::move(checking);
  std::string out;
  write_device_status(out, status);
  co_return out;
}

runtime::Async<Reply> list_meeting_apps(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  auto apps = co_await engine->detect_meeting_app();
  // json_array returns a string while reply_with wants a writer that fills one; the lambda joins
  // the two.
  co_return reply_with(apps, [](std::string& out, const std::vector<audio::MeetingApp>& list) {
    out = json_array(list, audio::write_meeting_app);
  });
}

// The reply is the state that permission_status gives for the kind, as a JSON string.
runtime::Async<Reply> request_permission(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(kind, call.arg<deserialize_permission_kind>("kind"));
  std::shared_ptr<audio::AudioBackend> backend = engine->audio_backend();
  auto query = [backend, kind] { return backend->permission_status(kind); };
  auto status = co_await run_blocking_step(std::move(query));
  // Two layers can fail: the outer result says whether the job ran at all, the inner one whether
  // the backend could answer. Only the inner one is an audio error and needs from_audio.
  if (!status) co_return std::unexpected(reject(status.error()));
  if (!*status) co_return std::unexpected(reject(from_audio(status->error())));
  std::string out;
  json::append_string(out, audio::permission_state_text(**status));
  co_return out;
}

runtime::Async<Reply> list_output_devices(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  std::shared_ptr<audio::AudioBackend> backend = engine->audio_backend();
  auto query = [backend] { return backend->output_devices(); };
  auto devices = co_await run_blocking_step(std::move(query));
  // The same two layers as in request_permission; the value may be read through ** only after both
  // tests.
  if (!devices) co_return std::unexpected(reject(devices.error()));
  if (!*devices) co_return std::unexpected(reject(from_audio(devices->error())));
  co_return json_array(**devices, audio::write_output_device);
}

Reply open_system_settings(Call& call) {
  VELM_TAKE(kind, call.arg<deserialize_permission_kind>("kind"));
  // Uses the same helper as the alert action of that name, but here a failure is turned into a
  // reply directly.
  if (auto opened = open_sound_settings(call.app(), kind); !opened) return std::unexpected(reject(opened.error()));
  return reply_null();
}

}  // namespace

// Commands that wait on the pool or the engine are tasks; opening the settings awaits nothing and
// runs in place.
void register_device_commands(CommandTable& table) {
  table.task("get_device_status", get_device_status);
  table.task("list_meeting_apps", list_meeting_apps);
  table.task("request_permission", request_permission);
  table.task("list_output_devices", list_output_devices);
  table.in_place("open_system_settings", open_system_settings);
}

}  // namespace velm::commands
