// The engine record, its session state and the small operations on it that
// every other module calls: snapshots, the session view, settings, alerts
// and the overlay-visibility rule.
#include "velm/velm-engine/engine.h"

#include <algorithm>

#include "engine_state.h"
#include "live_segments.h"
#include "velm/shared-types/log.h"
#include "velm/velm-providers/factory.h"
#include "velm/velm-store/meetings.h"
#include "velm/velm-store/settings_store.h"

namespace velm::engine {

namespace {

StreamMetrics metrics_of(const StreamStats& stats) {
  StreamMetrics m;
  const std::uint64_t first_text = stats.first_text_ms.load(std::memory_order_relaxed);
  const std::uint64_t first_audio = stats.first_audio_ms.load(std::memory_order_relaxed);
  if (first_text != 0) m.first_text_ms = first_text;
  if (first_audio != 0) {
    m.first_audio_ms = first_audio;
    m.lag_ms = first_audio + stats.backlog.load(std::memory_order_relaxed) * 1000 / 48000;
  }
  m.reconnects = stats.reconnects.load(std::memory_order_relaxed);
  m.dropped_frames = stats.dropped_frames.load(std::memory_order_relaxed);
  return m;
}

}  // namespace

// --- state ---------------------------------------------------------------

spdlog::logger& engine_log() {
  static const auto log = velm::log::logger("velm_engine::engine");
  return *log;
}

CodedError coded_error(store::StoreError error) {
  store::StoreErrorReply reply = store::store_error_to_app_error(std::move(error));
  return {std::move(reply.code), std::move(reply.message)};
}

EngineState::EngineState(runtime::Runtime& runtime, EngineConfig config, std::shared_ptr<audio::AudioBackend> backend,
                         std::shared_ptr<store::Store> store, std::shared_ptr<ProviderCredentialSource> credentials,
                         std::shared_ptr<EngineSink> sink, ProviderBuilder build_provider, Settings settings)
    : runtime(runtime),
      config(std::move(config)),
      backend(std::move(backend)),
      store(std::move(store)),
      credentials(std::move(credentials)),
      sink(std::move(sink)),
      build_provider(build_provider ? std::move(build_provider) : ProviderBuilder(&providers::build_provider)),
      session(idle_snapshot(settings)),
      settings(std::move(settings)),
      session_slot(std::nullopt) {}

std::int64_t EngineState::unix_ms() const { return std::max<std::int64_t>(clock().unix_ms(), 0); }

SessionSnapshot EngineState::snapshot() { return *session.lock(); }

void EngineState::emit_snapshot() { emit(snapshot()); }

std::shared_ptr<LiveAudio> EngineState::live() { return *live_audio.lock(); }

Settings EngineState::current_settings() { return *settings.lock(); }

SessionSnapshot idle_snapshot(const Settings& settings) {
  SessionSnapshot s;
  s.languages = settings.languages;
  s.channels = settings.default_channels;
  s.save_transcript = settings.save_transcripts;
  return s;
}

Metrics metrics_of(const LiveAudio& live) { return {metrics_of(*live.them_stats), metrics_of(*live.me_stats)}; }

// --- engine -----------------------------------------------------------------

Engine::Engine(std::unique_ptr<EngineState> state) : state_(std::move(state)) {}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create(runtime::Runtime& runtime, EngineConfig config,
                                       std::shared_ptr<audio::AudioBackend> backend,
                                       std::shared_ptr<store::Store> store,
                                       std::shared_ptr<ProviderCredentialSource> credentials,
                                       std::shared_ptr<EngineSink> sink, ProviderBuilder build_provider) {
  // Unreadable settings: the defaults, silently (the store keeps the text).
  Settings settings = store::load_settings(*store).value_or(default_settings());
  auto state = std::make_unique<EngineState>(runtime, std::move(config), std::move(backend), std::move(store),
                                             std::move(credentials), std::move(sink), std::move(build_provider),
                                             std::move(settings));
  std::shared_ptr<Engine> engine(new Engine(std::move(state)));
  EngineState& s = engine->state();
  store::recover_interrupted_meetings(*s.store, s.unix_ms());
  const auto period = std::chrono::milliseconds(std::max<std::uint64_t>(s.config.meeting_watch_interval_ms, 250));
  runtime.spawn(meeting_watch_task(period, s.token, engine));
  return engine;
}

void Engine::shutdown() { state_->token.cancel(); }

void Engine::emit_snapshot() { state_->emit_snapshot(); }

Settings Engine::current_settings() const { return state_->current_settings(); }

std::vector<audio::MeetingApp> Engine::last_meeting_apps() const { return *state_->last_meeting_apps.lock(); }

SessionView Engine::session_view() const {
  SessionView view;
  view.state = state_->snapshot();
  const std::shared_ptr<LiveAudio> live = state_->live();
  if (!live) return view;
  view.recent_segments = live->segments->lock()->recent_segments();
  view.metrics = metrics_of(*live);
  return view;
}

// --- alerts -----------------------------------------------------------------

std::string raise_alert(EngineState& engine, ActiveAlerts& alerts, Notice notice, AlertSeverity severity) {
  const Alert& alert = alerts.raise(std::move(notice), severity, static_cast<std::uint64_t>(engine.unix_ms()));
  engine.emit(alert);
  return alert.id;
}

void clear_alert(EngineState& engine, ActiveAlerts& alerts, std::string_view id) {
  if (alerts.clear(id)) engine.emit(AlertCleared{std::string(id)});
}

void raise_notice(EngineState& engine, StreamSide side, std::uint64_t backlog, bool& reported) {
  constexpr std::uint64_t kClearAtOrBelow = 96'000;  // 2 s at 48 kHz
  constexpr std::uint64_t kRaiseAtOrAbove = 240'000;  // 5 s
  if (reported && backlog <= kClearAtOrBelow) {
    reported = false;
    auto alerts = engine.alerts.lock();
    clear_alerts_where(engine, *alerts, [side](const Notice& n) {
      const auto* fast = std::get_if<notice::SpeakingTooFast>(&n);
      return fast != nullptr && fast->stream == side;
    });
  } else if (!reported && backlog >= kRaiseAtOrAbove) {
    reported = true;
    const AlertSeverity severity = side == StreamSide::them ? AlertSeverity::info : AlertSeverity::warning;
    auto alerts = engine.alerts.lock();
    raise_alert(engine, *alerts, notice::SpeakingTooFast{side, backlog * 1000 / 48000}, severity);
  }
}

std::vector<Alert> Engine::active_alerts() const { return state_->alerts.lock()->list(); }

void Engine::clear_alert(std::string_view id) {
  auto alerts = state_->alerts.lock();
  velm::engine::clear_alert(*state_, *alerts, id);
}

// --- overlay ----------------------------------------------------------------

void recompute_overlay_visible(EngineState& engine) {
  const OverlayPolicy policy = engine.settings.lock()->overlay_policy;
  const OverlayFlags flags = *engine.overlay.lock();
  bool visible = false;
  bool changed = false;
  {
    auto session = engine.session.lock();
    const bool in_session = session->status == SessionStatus::live || session->status == SessionStatus::paused;
    if (policy == OverlayPolicy::never || flags.hidden_by_user || !in_session) {
      visible = false;
    } else if (flags.shown_by_user) {
      visible = true;
    } else {
      visible = policy == OverlayPolicy::auto_ && !flags.main_window_shown;
    }
    changed = session->overlay_visible != visible;
    session->overlay_visible = visible;
  }
  if (!changed) return;
  // GCC 12 takes the inactive ShowMain member of the moved command for
  // uninitialized (a false positive of its variant inlining).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  engine.emit(UiCommand(ui::SetOverlayVisible{visible}));
#pragma GCC diagnostic pop
  engine.emit_snapshot();
}

void Engine::set_overlay_visible(bool visible) {
  {
    auto flags = state_->overlay.lock();
    flags->shown_by_user = visible;
    flags->hidden_by_user = !visible;
  }
  recompute_overlay_visible(*state_);
}

void Engine::toggle_overlay() {
  const bool visible = state_->snapshot().overlay_visible;
  {
    auto flags = state_->overlay.lock();
    flags->shown_by_user = !visible;
    flags->hidden_by_user = visible;
  }
  recompute_overlay_visible(*state_);
}

void Engine::hide_overlay() {
  {
    auto flags = state_->overlay.lock();
    flags->shown_by_user = false;
    flags->hidden_by_user = true;
  }
  recompute_overlay_visible(*state_);
}

void Engine::set_main_window_shown(bool shown) {
  {
    auto flags = state_->overlay.lock();
    if (flags->main_window_shown == shown) return;
    if (shown) flags->shown_by_user = false;
    flags->main_window_shown = shown;
  }
  recompute_overlay_visible(*state_);
}

// --- provider selection -----------------------------------------------------

std::vector<ProviderKind> configured_provider_kinds(EngineState& engine) {
  std::vector<ProviderKind> kinds;
  for (ProviderKind kind : {ProviderKind::openai, ProviderKind::gemini, ProviderKind::qwen, ProviderKind::seed}) {
    const std::optional<providers::ProviderCredentials> credentials = engine.credentials->credentials(kind);
    if (credentials && providers::credentials_configured(kind, *credentials)) kinds.push_back(kind);
  }
  return kinds;
}

std::vector<ProviderKind> Engine::configured_provider_kinds() const {
  return velm::engine::configured_provider_kinds(*state_);
}

std::vector<std::shared_ptr<providers::Provider>> select_provider(EngineState& engine, StreamSide side,
                                                                   Language source, Language target,
                                                                   bool voice_clone, bool side_has_terms) {
  const Region region = engine.settings.lock()->region;
  const std::vector<ProviderKind> configured = configured_provider_kinds(engine);
  const auto has = [&](ProviderKind k) { return std::ranges::find(configured, k) != configured.end(); };

  std::vector<ProviderKind> order;
  if (region == Region::china ||
      (region == Region::auto_ && has(ProviderKind::seed) && !has(ProviderKind::openai) &&
       !has(ProviderKind::gemini))) {
    order = {ProviderKind::qwen, ProviderKind::seed};
  } else if (side == StreamSide::me && (voice_clone || side_has_terms)) {
    order = {ProviderKind::qwen, ProviderKind::openai, ProviderKind::gemini};
  } else {
    order = {ProviderKind::openai, ProviderKind::gemini, ProviderKind::qwen};
  }

  std::vector<std::shared_ptr<providers::Provider>> candidates;
  for (ProviderKind kind : order) {
    if (!has(kind)) continue;
    const providers::ProviderCredentials credentials = engine.credentials->credentials(kind).value_or(
        providers::ProviderCredentials{});
    auto built = engine.build_provider(kind, credentials, engine.config.net);
    if (built && (*built)->supports_pair(source, target)) candidates.push_back(std::move(*built));
  }
  if (candidates.empty() && configured.empty() && engine.config.allow_mock_provider) {
    velm::log::info(engine_log(), "no provider configured, using mock provider",
                    velm::log::kv("stream", fmt_stream_side(side)));
    auto mock = engine.build_provider(ProviderKind::mock, providers::ProviderCredentials{}, engine.config.net);
    if (mock) candidates.push_back(std::move(*mock));
  }
  return candidates;
}

}  // namespace velm::engine
