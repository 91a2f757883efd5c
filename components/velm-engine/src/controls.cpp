// The small controls of a running or idle engine: channels, push-to-talk,
// the original's volume, pause, settings, permissions and credentials. Each
// changes its state under one short lock, re-applies the routing and tells
// the user interface.
#include "engine_state.h"
#include "velm/velm-store/error.h"
#include "velm/velm-store/settings_store.h"

namespace velm::engine {

void apply_channels(EngineState& engine) {
  const SessionSnapshot session = engine.snapshot();
  const std::shared_ptr<LiveAudio> live = engine.live();
  if (!live) return;
  const Settings settings = engine.current_settings();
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

void Engine::set_channel(const ChannelUpdate& update) {
  EngineState& s = *state_;
  bool speak_on = false;
  {
    auto session = s.session.lock();
    ChannelState& c = session->channels;
    if (update.subtitles) c.subtitles = *update.subtitles;
    if (update.listen) c.listen = *update.listen;
    if (update.speak_mode) c.speak_mode = *update.speak_mode;
    if (update.mic_muted) c.mic_muted = *update.mic_muted;
    speak_on = c.speak_mode != SpeakMode::off && has_voice(session->languages.theirs);
  }
  const std::shared_ptr<LiveAudio> live = s.live();
  if (update.speak_mode && speak_on && live && !live->feed_open) {
    auto alerts = s.alerts.lock();
    raise_alert(s, *alerts, notice::DriverNotInstalled{}, AlertSeverity::warning);
  }
  apply_channels(s);
  s.emit_snapshot();
}

void Engine::set_push_to_talk(bool pressed) {
  EngineState& s = *state_;
  {
    auto session = s.session.lock();
    if (session->channels.push_to_talk_pressed == pressed) return;
    session->channels.push_to_talk_pressed = pressed;
  }
  if (!pressed) {
    if (const std::shared_ptr<LiveAudio> live = s.live()) live->me_stats->commit_requested.store(true);
  }
  apply_channels(s);
  s.emit_snapshot();
}

void Engine::set_original_volume(std::uint8_t percent) {
  EngineState& s = *state_;
  s.session.lock()->channels.original_volume_percent = std::min<std::uint8_t>(percent, 100);
  apply_channels(s);
  s.emit_snapshot();
}

EngineResult Engine::set_session_paused(SessionStatus target) {
  EngineState& s = *state_;
  {
    auto session = s.session.lock();
    if (session->status != SessionStatus::live && session->status != SessionStatus::paused) {
      return std::unexpected(CodedError{"session.not_running", "no session running"});
    }
    session->status = target;
  }
  apply_channels(s);
  s.emit_snapshot();
  return {};
}

std::expected<Settings, CodedError> Engine::update_settings(const Settings& settings) {
  EngineState& s = *state_;
  Settings previous;
  {
    // Saved and swapped under one lock: two concurrent changes cannot leave
    // the database and memory holding different records.
    auto current = s.settings.lock();
    if (auto saved = store::save_settings(*s.store, settings); !saved) {
      return std::unexpected(coded_error(std::move(saved.error())));
    }
    previous = std::exchange(*current, settings);
  }
  if (previous.listen_output_device != settings.listen_output_device) {
    s.backend->set_output_device(settings.listen_output_device);
  }
  {
    auto session = s.session.lock();
    if (session->status == SessionStatus::idle) {
      session->channels = settings.default_channels;
      session->languages = settings.languages;
      session->save_transcript = settings.save_transcripts;
    }
  }
  s.emit(SettingsChanged{settings});
  s.emit_snapshot();
  recompute_overlay_visible(s);
  return settings;
}

Permissions Engine::permissions() const {
  EngineState& s = *state_;
  Permissions p;
  p.microphone = s.backend->microphone_blocked() ? audio::PermissionState::Denied : audio::PermissionState::Granted;
  p.system_audio = s.backend->permission_status(PermissionKind::system_audio).value_or(audio::PermissionState::Unknown);
  if (p.system_audio != audio::PermissionState::Granted) {
    auto alerts = s.alerts.lock();
    for (const Alert& alert : alerts->list()) {
      const auto* missing = std::get_if<notice::PermissionMissing>(&alert.kind);
      if (missing != nullptr && missing->permission == PermissionKind::system_audio) {
        p.system_audio = audio::PermissionState::Denied;
      }
    }
  }
  return p;
}

EngineResult Engine::save_provider_credential(ProviderKind kind, std::string_view field, std::string_view value) {
  auto saved = state_->credentials->save(kind, field, value);
  if (!saved) return std::unexpected(CodedError{"internal", std::move(saved.error())});
  return {};
}

}  // namespace velm::engine
