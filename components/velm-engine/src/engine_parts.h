// The engine's parts. Each owns its data behind its own short lock, held
// only inside its operations, and a verb is handed only the parts it works
// with. The session tasks share the parts they use (aliases of the one
// record), so the parts outlive every task.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "alert_board.h"
#include "guarded.h"
#include "overlay_rule.h"
#include "provider_choice.h"
#include "session_cell.h"
#include "session_slot.h"
#include "session_stop.h"
#include "settings_cell.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-runtime/cancel.h"

namespace velm::engine {

// The meeting apps of the last scan.
using MeetingApps = Guarded<std::vector<audio::MeetingApp>>;

struct EngineParts {
  EngineParts(runtime::Runtime& runtime, EngineConfig config, std::shared_ptr<audio::AudioBackend> backend,
              std::shared_ptr<store::Store> store, std::shared_ptr<ProviderCredentialSource> credentials,
              std::shared_ptr<EngineSink> sink, ProviderBuilder build_provider, Settings settings);

  runtime::Runtime& runtime;
  const EngineConfig config;
  const std::shared_ptr<audio::AudioBackend> backend;
  const std::shared_ptr<store::Store> store;
  const std::shared_ptr<ProviderCredentialSource> credentials;
  const std::shared_ptr<EngineSink> sink;
  const runtime::CancellationToken token;  // cancelled at quit

  ProviderChoice providers;
  SessionCell session;
  SettingsCell settings;
  AlertBoard alerts;
  OverlayRule overlay;
  MeetingApps meeting_apps;
  SessionSlot slot;
  LiveAudioCell live;
  VoiceIoOpeners voice_io_openers;  // joined as the engine ends
  HeldMeetings held;                // meetings whose stop the store refused, ended once it takes writes
};

// One part, sharing the ownership of the whole record.
template <class Part>
std::shared_ptr<Part> share(const std::shared_ptr<EngineParts>& parts, Part EngineParts::*part) {
  return std::shared_ptr<Part>(parts, &(parts.get()->*part));
}

// Channel routing: applies the channel state to the running graph.
void apply_channels(SessionCell& session, LiveAudioCell& live, SettingsCell& settings);

// What the session monitor works with.
struct MonitorParts {
  std::shared_ptr<SessionCell> session;
  std::shared_ptr<LiveAudioCell> live;
  std::shared_ptr<SettingsCell> settings;
  std::shared_ptr<AlertBoard> alerts;
  std::shared_ptr<audio::AudioBackend> backend;
  std::shared_ptr<EngineSink> sink;
  std::shared_ptr<runtime::Clock> clock;
};

// Session tasks.
runtime::Async<void> session_monitor(MonitorParts parts, runtime::Receiver<StreamStateUpdate> updates,
                                     std::shared_ptr<audio::AudioCounters> meeting_stats,
                                     runtime::CancellationToken stop);
runtime::Async<void> voice_io_watch(VoiceIoReply reply, std::shared_ptr<AlertBoard> alerts,
                                    std::shared_ptr<StreamStats> them_stats, runtime::CancellationToken stop);

// For the engine's whole life: announces meeting apps that enter a call and
// reports changes of the system's accessibility preferences.
runtime::Async<void> meeting_watch_task(std::chrono::milliseconds period, runtime::CancellationToken token,
                                        std::shared_ptr<MeetingApps> apps,
                                        std::shared_ptr<audio::AudioBackend> backend,
                                        std::shared_ptr<EngineSink> sink, std::shared_ptr<runtime::Clock> clock);

}  // namespace velm::engine
