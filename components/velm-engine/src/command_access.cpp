// What the IPC commands reach through the engine besides its operations.
#include "engine_parts.h"

namespace velm::engine {

namespace {

std::pair<SessionStatus, EngineResult> set_languages(LanguagePair languages, SessionCell& session,
                                                     SettingsCell& settings) {
  const SessionStatus status = session.update([languages](SessionSnapshot& s) {
    s.languages = languages;
    return s.status;
  });
  // A failed save leaves memory holding what the database holds.
  auto saved = settings.change([languages](Settings& changed) { changed.languages = languages; });
  if (!saved) return {status, std::unexpected(std::move(saved.error()))};
  return {status, {}};
}

}  // namespace

std::shared_ptr<audio::AudioBackend> Engine::audio_backend() const { return parts_->backend; }

std::shared_ptr<store::Store> Engine::store() const { return parts_->store; }

std::shared_ptr<ProviderCredentialSource> Engine::credential_source() const { return parts_->credentials; }

void Engine::emit(EngineEvent event) const { parts_->sink->emit(std::move(event)); }

std::pair<SessionStatus, EngineResult> Engine::set_languages(LanguagePair languages) {
  return velm::engine::set_languages(languages, parts_->session, parts_->settings);
}

}  // namespace velm::engine
