// What the IPC commands reach through the engine besides its operations.
#include "engine_state.h"
#include "velm/velm-store/settings_store.h"

namespace velm::engine {

std::shared_ptr<audio::AudioBackend> Engine::audio_backend() const { return state_->backend; }

std::shared_ptr<store::Store> Engine::store() const { return state_->store; }

std::shared_ptr<ProviderCredentialSource> Engine::credential_source() const { return state_->credentials; }

void Engine::emit(EngineEvent event) const { state_->emit(std::move(event)); }

std::pair<SessionStatus, EngineResult> Engine::set_languages(LanguagePair languages) {
  EngineState& s = *state_;
  SessionStatus status = SessionStatus::idle;
  {
    auto session = s.session.lock();
    session->languages = languages;
    status = session->status;
  }
  // Saved and swapped under one lock, as update_settings does: a failed
  // save leaves memory holding what the database holds.
  auto current = s.settings.lock();
  Settings changed = *current;
  changed.languages = languages;
  if (auto saved = store::save_settings(*s.store, changed); !saved) {
    return {status, std::unexpected(coded_error(std::move(saved.error())))};
  }
  *current = std::move(changed);
  return {status, {}};
}

}  // namespace velm::engine
