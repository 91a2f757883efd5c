// The session engine: the one long-lived object that turns the user's
// request to interpret a meeting into a running session and back.
//
//   auto engine = Engine::create(runtime, config, backend, store, credentials, sink);
//   auto view = co_await engine->start_session(request);   // live, or {code, message}
//   engine->set_channel({.listen = false});
//   co_await engine->stop_session();
//
// Commands, shortcuts and background tasks share it by reference count.
// Failures come back as {code, message} records; failures inside running
// tasks are logged and, where the user must act, raised as alerts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velm/shared-types/channel_state.h"
#include "velm/shared-types/language_pair.h"
#include "velm/shared-types/notice.h"
#include "velm/shared-types/provider_kind.h"
#include "velm/shared-types/session_view.h"
#include "velm/shared-types/settings.h"
#include "velm/velm-audio/backend.h"
#include "velm/velm-engine/events.h"
#include "velm/velm-providers/credential_source.h"
#include "velm/velm-providers/credentials.h"
#include "velm/velm-providers/provider.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-store/store.h"

namespace velm::net {
class HttpClient;
}
namespace velm::speaker {
class SpeakerLabeler;
struct VoiceprintError;
}

namespace velm::engine {

// Who is signed in, for the account id of new meeting rows.
class AccountIdSource {
 public:
  virtual ~AccountIdSource() = default;
  virtual std::optional<std::string> signed_in_user_id() = 0;
};

using providers::ProviderCredentialSource;

// Opens the speaker labeler of a voiceprint model.
using LabelerOpener =
    std::function<std::expected<speaker::SpeakerLabeler, speaker::VoiceprintError>(const std::filesystem::path&)>;

struct EngineConfig {
  providers::NetConfig net;                             // handed unchanged to every provider build
  std::optional<std::string> llm_model;                 // overrides the polish endpoint's model
  std::optional<std::filesystem::path> voiceprint_model;  // speaker-embedding model; none: no labels
  LabelerOpener open_labeler;  // none: the sherpa-onnx extractor
  std::uint64_t meeting_watch_interval_ms = 2000;       // at least 250 is used
  std::shared_ptr<AccountIdSource> account_ids;
  bool allow_mock_provider = false;  // the mock may serve when no service has credentials
  std::shared_ptr<net::HttpClient> http;  // the program's HTTP client; none: no polishing
  // Keeps the meetings a full disk held past a quit; none: they live in
  // memory only.
  std::optional<std::filesystem::path> held_journal;
};

// Builds a provider object; the factory of the providers component unless
// a test scripts its own.
using ProviderBuilder = std::function<std::expected<std::shared_ptr<providers::Provider>, providers::ProviderError>(
    ProviderKind, const providers::ProviderCredentials&, const providers::NetConfig&)>;

struct StartSessionRequest {
  std::optional<std::string> meeting_bundle_id;  // a bundleId, "pid:<n>", or none: automatic
  LanguagePair languages;
  ChannelState channels;
  bool save_transcript = true;
};

// Fields present change the channel state; absent ones keep it.
struct ChannelUpdate {
  std::optional<bool> subtitles;
  std::optional<bool> listen;
  std::optional<SpeakMode> speak_mode;
  std::optional<bool> mic_muted;
};

struct Permissions {
  audio::PermissionState microphone = audio::PermissionState::Unknown;
  audio::PermissionState system_audio = audio::PermissionState::Unknown;
};

using EngineResult = std::expected<void, CodedError>;

// Whether a stop or a start is half of a restart (new languages, an alert's
// restart), which the user sees as the same meeting going on: its stop does
// not send the window to the ended page, and its start keeps the user's
// choice of showing or hiding the overlay.
enum class Restart : bool { no, yes };

struct EngineParts;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Loads the settings, ends meetings an earlier run left live and starts
  // the meeting-app watch on `runtime`.
  static std::shared_ptr<Engine> create(runtime::Runtime& runtime, EngineConfig config,
                                        std::shared_ptr<audio::AudioBackend> backend,
                                        std::shared_ptr<store::Store> store,
                                        std::shared_ptr<ProviderCredentialSource> credentials,
                                        std::shared_ptr<EngineSink> sink, ProviderBuilder build_provider = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sessions.
  runtime::Async<std::expected<SessionView, CodedError>> start_session(StartSessionRequest request,
                                                                       Restart restart = Restart::no);
  runtime::Async<EngineResult> stop_session(Restart restart = Restart::no);
  runtime::Async<std::expected<std::vector<audio::MeetingApp>, CodedError>> detect_meeting_app();
  std::vector<audio::MeetingApp> last_meeting_apps() const;
  runtime::Async<void> reload_glossary();
  // Ids of the meetings whose stop the store refused: their lines are held
  // until it takes writes again.
  std::vector<std::string> held_meetings() const;

  // Controls.
  void set_channel(const ChannelUpdate& update);
  void set_push_to_talk(bool pressed);
  void set_original_volume(std::uint8_t percent);
  EngineResult set_session_paused(SessionStatus target);
  std::expected<Settings, CodedError> update_settings(const Settings& settings);
  Permissions permissions() const;
  EngineResult save_provider_credential(ProviderKind kind, std::string_view field, std::string_view value);
  // Sets the session's language pair and stores it in the settings; the
  // status the session had, and the save's failure (the settings in memory
  // then keep what is stored).
  std::pair<SessionStatus, EngineResult> set_languages(LanguagePair languages);

  // State.
  SessionView session_view() const;
  Settings current_settings() const;
  std::vector<Alert> active_alerts() const;
  // Removes an active alert (the alert actions); nothing when none has `id`.
  void clear_alert(std::string_view id);
  void emit_snapshot();

  // Overlay.
  void set_overlay_visible(bool visible);
  void toggle_overlay();
  void hide_overlay();
  void set_main_window_shown(bool shown);

  // Which provider kinds have usable credentials, in kind order.
  std::vector<ProviderKind> configured_provider_kinds() const;

  // Ends the meeting-app watch and, through the child tokens, every session
  // task (the program quits).
  void shutdown();

  // What the commands reach through the engine: the devices, the database,
  // the user interface and the credential source it was built with.
  std::shared_ptr<audio::AudioBackend> audio_backend() const;
  std::shared_ptr<store::Store> store() const;
  std::shared_ptr<ProviderCredentialSource> credential_source() const;
  void emit(EngineEvent event) const;

 private:
  friend struct EngineTestAccess;  // the engine's own tests reach its parts
  explicit Engine(std::shared_ptr<EngineParts> parts);
  std::shared_ptr<EngineParts> parts_;
};

}  // namespace velm::engine
