// The engine's state and the operations its modules share. Every short
// lock guards one member and is held only to copy or replace a value; the
// alert lock may be held while the session-state lock is taken, never the
// other way round.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_graph.h"
#include "guarded.h"
#include "polish.h"
#include "speakers.h"
#include "stream_records.h"
#include "velm/shared-types/notice.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-store/error.h"
#include <spdlog/logger.h>
#include "velm/velm-runtime/cancel.h"
#include "velm/velm-runtime/mutex.h"
#include "velm/velm-runtime/task_set.h"
#include "velm/velm-runtime/watch.h"

namespace velm::engine {

struct OverlayFlags {
  bool main_window_shown = true;  // visible and not minimized
  bool shown_by_user = false;
  bool hidden_by_user = false;
};

// What the session mutex guards while a session runs.
struct RunningSession {
  std::optional<std::string> meeting_id;  // none: the session keeps no record
  runtime::TimePoint started;
  runtime::CancellationToken stop;
  std::unique_ptr<runtime::TaskSet> tasks;
  GraphHandles graph;
  std::shared_ptr<SessionGlossary> glossary;
  runtime::WatchSender<TermPairs> them_glossary;
  runtime::WatchSender<TermPairs> me_glossary;
  std::optional<SpeakerLabels> speaker_labels;  // joined by the stop
};

class EngineState {
 public:
  EngineState(runtime::Runtime& runtime, EngineConfig config, std::shared_ptr<audio::AudioBackend> backend,
              std::shared_ptr<store::Store> store, std::shared_ptr<ProviderCredentialSource> credentials,
              std::shared_ptr<EngineSink> sink, ProviderBuilder build_provider, Settings settings);

  runtime::Runtime& runtime;
  const EngineConfig config;
  const std::shared_ptr<audio::AudioBackend> backend;
  const std::shared_ptr<store::Store> store;
  const std::shared_ptr<ProviderCredentialSource> credentials;
  const std::shared_ptr<EngineSink> sink;
  const ProviderBuilder build_provider;
  const runtime::CancellationToken token;  // cancelled at quit

  Guarded<SessionSnapshot> session;
  Guarded<Settings> settings;
  Guarded<ActiveAlerts> alerts;
  Guarded<std::vector<audio::MeetingApp>> last_meeting_apps;
  runtime::AsyncMutex<std::optional<RunningSession>> session_slot;
  Guarded<std::shared_ptr<LiveAudio>> live_audio;
  Guarded<OverlayFlags> overlay;

  runtime::Clock& clock() const { return *runtime.clock(); }
  // Unix milliseconds of the system clock, 0 before 1970.
  std::int64_t unix_ms() const;
  void emit(EngineEvent event) const { sink->emit(std::move(event)); }
  SessionSnapshot snapshot();
  void emit_snapshot();
  std::shared_ptr<LiveAudio> live();
  Settings current_settings();
};

// The metrics of both sides, from their live counters.
Metrics metrics_of(const LiveAudio& live);

// The logger of the engine's own events ("velm_engine::engine").
spdlog::logger& engine_log();
// The {code, message} of a store failure, as commands report it.
CodedError coded_error(store::StoreError error);

// The idle snapshot of the given settings.
SessionSnapshot idle_snapshot(const Settings& settings);

// Channel routing: applies the channel state to the running graph.
void apply_channels(EngineState& engine);
void recompute_overlay_visible(EngineState& engine);

// Alerts; `alerts` is the locked map.
std::string raise_alert(EngineState& engine, ActiveAlerts& alerts, Notice notice, AlertSeverity severity);
void clear_alert(EngineState& engine, ActiveAlerts& alerts, std::string_view id);
// Clears every active alert whose notice `matches`.
template <class Pred>
void clear_alerts_where(EngineState& engine, ActiveAlerts& alerts, Pred matches) {
  for (const Alert& alert : alerts.list()) {
    if (matches(alert.kind)) clear_alert(engine, alerts, alert.id);
  }
}
// The speaking-too-fast check of one side with its hysteresis flag.
void raise_notice(EngineState& engine, StreamSide side, std::uint64_t backlog, bool& reported);

// Provider selection.
std::vector<ProviderKind> configured_provider_kinds(EngineState& engine);
std::vector<std::shared_ptr<providers::Provider>> select_provider(EngineState& engine, StreamSide side,
                                                                   Language source, Language target,
                                                                   bool voice_clone, bool side_has_terms);

// Session tasks.
runtime::Async<void> session_monitor(std::shared_ptr<Engine> engine, runtime::Receiver<StreamStateUpdate> updates,
                                     std::shared_ptr<audio::AudioCounters> meeting_stats,
                                     runtime::CancellationToken stop);
runtime::Async<void> voice_io_watch(VoiceIoReply reply, std::shared_ptr<Engine> engine,
                                    std::shared_ptr<StreamStats> them_stats, runtime::CancellationToken stop);
runtime::Async<void> meeting_watch_task(std::chrono::milliseconds period, runtime::CancellationToken token,
                                        std::shared_ptr<Engine> engine);

}  // namespace velm::engine
