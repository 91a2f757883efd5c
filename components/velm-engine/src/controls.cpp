// The small controls of a running or idle engine: channels, push-to-talk,
// the original's volume, pause, settings, permissions and credentials. Each
// changes its state under one short lock, re-applies the routing and tells
// the user interface.
#include "engine_parts.h"

namespace velm::engine {

// Copies the session state, the live handle and the settings one after another, each under its own
// cell's lock, so no two of these locks are held together. With no live graph there is nothing to
// route and the call returns; the channel state stays in the session cell. The shared pointer
// keeps the live record valid to the end of the call, even if the session stops meanwhile.
void apply_channels(SessionCell& session_cell, LiveAudioCell& live_cell, SettingsCell& settings_cell) {
  const SessionSnapshot session = session_cell.snapshot();
  const std::shared_ptr<LiveAudio> live = live_cell.get();
  if (!live) return;
  const Settings settings = settings_cell.current();
  // A side counts as failed only by its stream status, and the "me" stream exists exactly when its
  // mode cell does. Voice cloning needs both the setting and a recorded consent time: enabled
  // without consent gives false.
  const RoutingInputs inputs{
      .channels = session.channels,
      .languages = session.languages,
      .paused = session.status == SessionStatus::paused,
      .them_failed = session.them.status == StreamStatus::failed,
      .me_failed = session.me.status == StreamStatus::failed,
      .feed_open = live->feed_open,
      .has_me_stream = live->me_mode != nullptr,
      .me_backlog = live->me_stats->backlog.load(std::memory_order_relaxed),
      .clone_voice_allowed = settings.voice_clone_enabled && settings.voice_clone_consent_unix_ms.has_value(),
      .listen_original_voice = settings.listen_original_voice,
  };
  apply_routing(route_channels(inputs), *live);
}

namespace {

// Whether `alerts` holds a missing-permission alert of `kind`.
bool permission_reported_missing(AlertBoard& alerts, PermissionKind kind) {
  // Looks only at alerts of the missing-permission kind and compares the permission each one
  // carries; other alerts are passed over.
  for (const Alert& alert : alerts.list()) {
    const auto* missing = std::get_if<notice::PermissionMissing>(&alert.kind);
    if (missing != nullptr && missing->permission == kind) return true;
  }
  return false;
}

// Applies a channel change and tells the user interface.
void reroute(SessionCell& session, LiveAudioCell& live, SettingsCell& settings) {
  // The routing comes before the publishing, so the audio already follows the new state when the
  // user interface hears of it.
  apply_channels(session, live, settings);
  session.publish();
}

// Each verb below sees only the parts it changes or reads.

void set_channel(const ChannelUpdate& update, SessionCell& session, LiveAudioCell& live_cell, SettingsCell& settings,
                 AlertBoard& alerts) {
  // Fields absent from the update keep their value. The result is worked out inside the same
  // locked change, so it describes exactly the state this update left: speaking is on and their
  // language has a voice.
  const bool speak_on = session.update([&](SessionSnapshot& s) {
    ChannelState& c = s.channels;
    if (update.subtitles) c.subtitles = *update.subtitles;
    if (update.listen) c.listen = *update.listen;
    if (update.speak_mode) c.speak_mode = *update.speak_mode;
    if (update.mic_muted) c.mic_muted = *update.mic_muted;
    return c.speak_mode != SpeakMode::off && has_voice(s.languages.theirs);
  });
  const std::shared_ptr<LiveAudio> live = live_cell.get();
  // Warns only when this update itself carries a speak mode, so a mute or subtitle change does not
  // raise the alert again. Without a live graph no feed has been tried, so there is nothing to
  // warn about.
  if (update.speak_mode && speak_on && live && !live->feed_open) {
    alerts.raise(notice::DriverNotInstalled{}, AlertSeverity::warning);
  }
  reroute(session, live_cell, settings);
}

void set_push_to_talk(bool pressed, SessionCell& session, LiveAudioCell& live_cell, SettingsCell& settings) {
  // The exchange stores the new key state and returns the old one, so a repeated press yields
  // false and causes no second commit request, routing or publishing.
  const bool changed = session.update([pressed](SessionSnapshot& s) {
    return std::exchange(s.channels.push_to_talk_pressed, pressed) != pressed;
  });
  if (!changed) return;
  // Only a release asks the "me" stream to commit what was said. The flag is set before the
  // routing for the released key is applied.
  if (!pressed) {
    if (const std::shared_ptr<LiveAudio> live = live_cell.get()) live->me_stats->commit_requested.store(true);
  }
  reroute(session, live_cell, settings);
}

void set_original_volume(std::uint8_t percent, SessionCell& session, LiveAudioCell& live, SettingsCell& settings) {
  // Values above 100 are capped: 130 is stored as 100, while 0 to 100 stay as given.
  session.update(
      [percent](SessionSnapshot& s) { s.channels.original_volume_percent = std::min<std::uint8_t>(percent, 100); });
  reroute(session, live, settings);
}

EngineResult set_session_paused(SessionStatus target, SessionCell& session, LiveAudioCell& live,
                                SettingsCell& settings) {
  // The status is tested and changed in one locked step, so the session cannot end between the
  // two. In any status but live or paused nothing is written and the caller gets an error; asking
  // for the status the session already has succeeds.
  const bool running = session.update([target](SessionSnapshot& s) {
    if (s.status != SessionStatus::live && s.status != SessionStatus::paused) return false;
    s.status = target;
    return true;
  });
  if (!running) return std::unexpected(CodedError{"session.not_running", "no session running"});
  reroute(session, live, settings);
  return {};
}

std::expected<Settings, CodedError> update_settings(const Settings& settings, SettingsCell& settings_cell,
                                                    SessionCell& session, OverlayRule& overlay,
                                                    audio::AudioBackend& backend, EngineSink& sink) {
  // On success this yields the settings that were in force before, needed for the comparison
  // below. On failure the call returns here, before the device, the session or the user interface
  // sees the new settings.
  auto previous = settings_cell.replace(settings);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // The backend is told only of a real change of device, so saving an unrelated setting leaves the
  // output alone.
  if (previous->listen_output_device != settings.listen_output_device) {
    backend.set_output_device(settings.listen_output_device);
  }
  // Only an idle session takes over the new defaults. A session in any other status keeps the
  // channels, languages and transcript choice it is running with.
  session.update([&settings](SessionSnapshot& s) {
    if (s.status != SessionStatus::idle) return;
    s.channels = settings.default_channels;
    s.languages = settings.languages;
    s.save_transcript = settings.save_transcripts;
  });
  sink.emit(SettingsChanged{settings});
  session.publish();
  // Runs last because it is handed both the settings and the session cell, which by now hold their
  // new values.
  apply_overlay(overlay, settings_cell, session);
  return settings;
}

Permissions permissions(audio::AudioBackend& backend, AlertBoard& alerts) {
  Permissions p;
  // The microphone has just two answers here, denied or granted, never unknown.
  p.microphone = backend.microphone_blocked() ? audio::PermissionState::Denied : audio::PermissionState::Granted;
  p.system_audio = backend.permission_status(PermissionKind::system_audio).value_or(audio::PermissionState::Unknown);
  // An alert already raised for system audio settles an uncertain answer: unknown with such an
  // alert becomes denied, unknown without one stays unknown. A granted status wins over the alert.
  if (p.system_audio != audio::PermissionState::Granted &&
      permission_reported_missing(alerts, PermissionKind::system_audio)) {
    p.system_audio = audio::PermissionState::Denied;
  }
  return p;
}

EngineResult save_provider_credential(ProviderCredentialSource& credentials, ProviderKind kind,
                                      std::string_view field, std::string_view value) {
  // The credential source reports a failure as plain text; it is passed on as the message under
  // the code "internal".
  auto saved = credentials.save(kind, field, value);
  if (!saved) return std::unexpected(CodedError{"internal", std::move(saved.error())});
  return {};
}

}  // namespace

void Engine::set_channel(const ChannelUpdate& update) {
  EngineParts& p = *parts_;
  // The name is qualified because the member function of the same name hides the free one inside
  // the class. The other wrappers below do the same.
  velm::engine::set_channel(update, p.session, p.live, p.settings, p.alerts);
}

void Engine::set_push_to_talk(bool pressed) {
  velm::engine::set_push_to_talk(pressed, parts_->session, parts_->live, parts_->settings);
}

void Engine::set_original_volume(std::uint8_t percent) {
  velm::engine::set_original_volume(percent, parts_->session, parts_->live, parts_->settings);
}

EngineResult Engine::set_session_paused(SessionStatus target) {
  return velm::engine::set_session_paused(target, parts_->session, parts_->live, parts_->settings);
}

std::expected<Settings, CodedError> Engine::update_settings(const Settings& settings) {
  EngineParts& p = *parts_;
  return velm::engine::update_settings(settings, p.settings, p.session, p.overlay, *p.backend, *p.sink);
}

Permissions Engine::permissions() const { return velm::engine::permissions(*parts_->backend, parts_->alerts); }

EngineResult Engine::save_provider_credential(ProviderKind kind, std::string_view field, std::string_view value) {
  return velm::engine::save_provider_credential(*parts_->credentials, kind, field, value);
}

}  // namespace velm::engine
