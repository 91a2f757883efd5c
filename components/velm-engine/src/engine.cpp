// The engine record: its creation from the parts, and the verbs that are a
// single operation of one part (state, alerts, overlay, provider kinds).
#include "velm/velm-engine/engine.h"

#include <algorithm>

#include "common.h"
#include "engine_parts.h"
#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/settings_store.h"

namespace velm::engine {

namespace {

// Reads each counter on its own with relaxed order, so the values may stem from slightly different
// moments. That suits figures for display, but they are not one consistent snapshot.
StreamMetrics metrics_of(const StreamStats& stats) {
  StreamMetrics m;
  const std::uint64_t first_text = stats.first_text_ms.load(std::memory_order_relaxed);
  const std::uint64_t first_audio = stats.first_audio_ms.load(std::memory_order_relaxed);
  // Zero means that no time has been recorded yet, so the metric stays unset instead of showing 0
  // ms.
  if (first_text != 0) m.first_text_ms = first_text;
  if (first_audio != 0) {
    m.first_audio_ms = first_audio;
    // Adds the playing time of the queued samples at 48 kHz to the first-audio time: 900 ms with
    // 24,000 samples queued gives 900 + 500 = 1400 ms. Multiplying before dividing keeps backlogs
    // shorter than a second from being rounded down to nothing.
    m.lag_ms = first_audio + stats.backlog.load(std::memory_order_relaxed) * 1000 / 48000;
  }
  m.reconnects = stats.reconnects.load(std::memory_order_relaxed);
  m.dropped_frames = stats.dropped_frames.load(std::memory_order_relaxed);
  return m;
}

// Recovery trouble is only logged and never stops the engine from starting. The three parts are
// independent: one report can hold failed meetings and a count of ended ones.
void log_recovery(const store::RecoveryReport& report) {
  if (report.list_error) {
    velm::log::warn(engine_log(), "failed to recover interrupted meetings",
                    velm::log::kv("error", store::store_error_display(*report.list_error)));
  }
  for (const store::RecoveryReport::Failure& failure : report.failures) {
    velm::log::warn(engine_log(), "failed to recover interrupted meetings", velm::log::kv("meeting", failure.meeting_id),
                    velm::log::kv("error", store::store_error_display(failure.error)));
  }
  if (report.ended > 0) {
    velm::log::info(engine_log(), "ended meetings interrupted last time", velm::log::kv("meetings", report.ended));
  }
}

// Ends the meetings an earlier run held in the journal, before the recovery
// could end them with only the lines the store had taken; tells the user
// what became of them.
void end_journaled_meetings(EngineParts& parts) {
  // An unreadable journal is reported but does not end the function; the steps below still run on
  // whatever is held.
  if (auto loaded = parts.held.load(); !loaded) {
    velm::log::warn(engine_log(), "failed to read held meetings", velm::log::kv("error", loaded.error()));
    parts.alerts.raise(notice::HeldMeetingsLost{}, AlertSeverity::warning);
  }
  if (const std::size_t ended = parts.held.end_all(*parts.store); ended > 0) {
    velm::log::info(engine_log(), "saved meetings held last time", velm::log::kv("meetings", ended));
    parts.alerts.raise(notice::HeldMeetingsSaved{static_cast<std::uint32_t>(ended)}, AlertSeverity::info);
  }
  // Checked after the attempt to end them, so this alert concerns only meetings that are still
  // held.
  if (!parts.held.empty()) raise_meeting_held(parts.alerts);
}

}  // namespace

Metrics metrics_of(const LiveAudio& live) { return {metrics_of(*live.them_stats), metrics_of(*live.me_stats)}; }

// Members are initialised in the order the header declares them, not in the order of this list.
// The config, store, credentials and sink must therefore stay declared before the parts built from
// them. Those parts read the members through "this->", because the parameters of the same name
// have already been moved from. The session likewise comes before the settings cell: it reads the
// settings parameter, which the cell then takes over.
EngineParts::EngineParts(runtime::Runtime& runtime, EngineConfig config, std::shared_ptr<audio::AudioBackend> backend,
                         std::shared_ptr<store::Store> store, std::shared_ptr<ProviderCredentialSource> credentials,
                         std::shared_ptr<EngineSink> sink, ProviderBuilder build_provider, Settings settings)
    : runtime(runtime),
      config(std::move(config)),
      backend(std::move(backend)),
      store(std::move(store)),
      credentials(std::move(credentials)),
      sink(std::move(sink)),
      providers(this->credentials, std::move(build_provider), this->config.net, this->config.allow_mock_provider),
      session(idle_snapshot(settings), this->sink),
      settings(std::move(settings), this->store),
      alerts(this->sink, runtime.clock()),
      overlay(this->sink),
      slot(std::nullopt),
      held(this->config.held_journal) {}

// --- engine -----------------------------------------------------------------

Engine::Engine(std::shared_ptr<EngineParts> parts) : parts_(std::move(parts)) {}

Engine::~Engine() = default;

// The order matters: settings are read while the store pointer is still here to use, then the
// parts take everything over, then old meetings are settled, and only then does the watch task
// start. Neither unreadable settings nor failed recovery prevents an engine from being returned.
std::shared_ptr<Engine> Engine::create(runtime::Runtime& runtime, EngineConfig config,
                                       std::shared_ptr<audio::AudioBackend> backend,
                                       std::shared_ptr<store::Store> store,
                                       std::shared_ptr<ProviderCredentialSource> credentials,
                                       std::shared_ptr<EngineSink> sink, ProviderBuilder build_provider) {
  // Unreadable settings: the defaults, silently (the store keeps the text).
  Settings settings = store::load_settings(*store).value_or(default_settings());
  auto parts = std::make_shared<EngineParts>(runtime, std::move(config), std::move(backend), std::move(store),
                                             std::move(credentials), std::move(sink), std::move(build_provider),
                                             std::move(settings));
  end_journaled_meetings(*parts);
  // The held ids are read after the journaled meetings were ended, so the recovery is given only
  // those still waiting for the store.
  log_recovery(store::recover_interrupted_meetings(*parts->store, unix_ms(*runtime.clock()), parts->held.ids()));
  // The interval has a floor of 250 ms, so a configured 0 cannot make the watch task spin; 1000
  // stays 1000.
  const auto period = std::chrono::milliseconds(std::max<std::uint64_t>(parts->config.meeting_watch_interval_ms, 250));
  // The task gets the app list as an alias that shares ownership of the whole parts record, so the
  // record lives until the task lets go, even when the engine object is gone first.
  runtime.spawn(meeting_watch_task(period, parts->token, share(parts, &EngineParts::meeting_apps), parts->backend,
                                   parts->sink, runtime.clock()));
  return std::shared_ptr<Engine>(new Engine(std::move(parts)));
}

// Cancels the token that the meeting watch task was given when the engine was created.
void Engine::shutdown() { parts_->token.cancel(); }

// --- state ------------------------------------------------------------------

void Engine::emit_snapshot() { parts_->session.publish(); }

Settings Engine::current_settings() const { return parts_->settings.current(); }

// The lock lasts until the returned copy has been made, so a scan cannot change the list halfway
// through.
std::vector<audio::MeetingApp> Engine::last_meeting_apps() const { return *parts_->meeting_apps.lock(); }

std::vector<std::string> Engine::held_meetings() const { return parts_->held.ids(); }

// The session state is always filled in; segments and metrics keep their empty defaults when no
// graph is live. State and live audio are read one after the other, so a session that starts or
// stops in between can show in one and not the other.
SessionView Engine::session_view() const {
  SessionView view;
  view.state = parts_->session.snapshot();
  const std::shared_ptr<LiveAudio> live = parts_->live.get();
  if (!live) return view;
  // The segments have their own lock, held just for this statement and not while the metrics are
  // read.
  view.recent_segments = live->segments->lock()->recent_segments();
  view.metrics = metrics_of(*live);
  return view;
}

// --- alerts -----------------------------------------------------------------

std::vector<Alert> Engine::active_alerts() const { return parts_->alerts.list(); }

void Engine::clear_alert(std::string_view id) { parts_->alerts.clear(id); }

// --- overlay ----------------------------------------------------------------

void Engine::set_overlay_visible(bool visible) {
  // The choice is recorded first and then applied, since applying works from the rule together
  // with the settings and the session.
  parts_->overlay.choose(visible);
  apply_overlay(parts_->overlay, parts_->settings, parts_->session);
}

void Engine::toggle_overlay() {
  // Flips what the session currently shows, not the last recorded choice: an overlay that is
  // visible for any reason gets hidden.
  parts_->overlay.choose(!parts_->session.snapshot().overlay_visible);
  apply_overlay(parts_->overlay, parts_->settings, parts_->session);
}

void Engine::hide_overlay() { set_overlay_visible(false); }

void Engine::set_main_window_shown(bool shown) {
  // The rule is told of every change of the window, but the overlay is worked out again only when
  // the rule answers true.
  if (parts_->overlay.main_window_shown(shown)) apply_overlay(parts_->overlay, parts_->settings, parts_->session);
}

// --- provider selection -----------------------------------------------------

std::vector<ProviderKind> Engine::configured_provider_kinds() const { return parts_->providers.configured_kinds(); }

}  // namespace velm::engine
