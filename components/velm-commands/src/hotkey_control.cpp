/*
 * Keeps the global shortcuts in step with the settings and turns their key events into engine
 * actions. apply_hotkeys builds the table of wanted shortcuts and registers it,
 * set_hotkeys_suspended takes the shortcuts away and brings them back, and handle_shortcut_event
 * looks a pressed shortcut up in that table. They share HotkeyState, whose table, suspended flag,
 * generation and refused bits are touched under its mutex. The shortcut layer and the pages are
 * called after the lock is released, because registering ends in record_refused_hotkeys, which
 * takes the same mutex.
 */
#include "velm/velm-commands/hotkey_control.h"

#include <chrono>

#include "log.h"
#include "velm/shared-types/log.h"
#include "velm/velm-commands/app_handle.h"
#include "velm/velm-commands/updater.h"
#include "velm/velm-engine/engine.h"
#include "velm/velm-runtime/runtime.h"
#include "velm/velm-runtime/wait.h"

namespace velm::commands {

namespace {

// The logger is made on the first call and kept; later calls return the same one.
spdlog::logger& hotkeys_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::hotkeys");
  return *log;
}

// How an action is named in log lines.
std::string_view log_name(HotkeyAction action) {
  static constexpr std::array<std::string_view, 5> names = {"ToggleSession", "PushToTalk", "ToggleOverlay", "Pause",
                                                            "ToggleMic"};
  // Indexed by the enum's value, so the names must stay in the order of HotkeyAction, and a new
  // action needs a name here.
  return names[static_cast<std::size_t>(action)];
}

// Every usable shortcut of `hotkeys` in table order, two actions on one
// shortcut included: the first of them acts.
std::vector<RegisteredHotkey> wanted_hotkeys(const Hotkeys& hotkeys) {
  std::vector<RegisteredHotkey> wanted;
  for (const HotkeyAction action : kHotkeyOrder) {
    const std::string& text = hotkey_for_action(hotkeys, action);
    const auto parsed = parse_shortcut(text);
    // Tested before `*parsed` is read below: a text that did not parse has no shortcut to read.
    if (!usable_shortcut(parsed)) {
      velm::log::warn(hotkeys_log(), "saved shortcut is not usable; it stays off",
                      velm::log::kv("action", log_name(action)), velm::log::kv("text", text));
      continue;
    }
    wanted.push_back({*parsed, action});
  }
  return wanted;
}

// A refused entry stays in the table, so the next change or resume tries it
// again; until then the pages show it as refused.
void register_all(AppHandle& app, const std::vector<RegisteredHotkey>& entries) {
  GlobalShortcutLayer& layer = app.global_shortcuts();
  std::uint8_t refused = 0;
  for (const RegisteredHotkey& entry : entries) {
    if (auto registered = layer.register_shortcut(entry.shortcut); !registered) {
      velm::log::warn(hotkeys_log(), "could not register global shortcut", velm::log::kv("action", log_name(entry.action)),
                      velm::log::kv("error", registered.error()));
      // One refusal does not stop the loop; the rest are still tried, and the bits are reported
      // together at the end.
      refused |= hotkey_bit(entry.action);
    }
  }
  // An action left out of the table has no shortcut at all: nothing refused it.
  record_refused_hotkeys(app, 0x1F, refused);
}

std::string write_refused(std::uint8_t refused) {
  std::string out = "[";
  for (std::size_t i = 0; i < kHotkeyActionTexts.size(); ++i) {
    // The bit number is also the index into kHotkeyActionTexts, so both follow the order of
    // HotkeyAction.
    if ((refused & hotkey_bit(static_cast<HotkeyAction>(i))) == 0) continue;
    // The text starts as `[`, so a length above 1 means that a name is already there and a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += kHotkeyActionTexts[i];
    out += '"';
  }
  out += ']';
  return out;
}

// Ends a suspension that nobody ended within 60 seconds. The generation ties the timer to its own
// suspension: suspending gives 1, resuming 2, suspending again 3, so the first timer wakes with 1,
// finds 3 and leaves the newer suspension alone.
runtime::Async<void> resume_after_timeout(std::shared_ptr<AppHandle> app, std::uint64_t generation) {
  co_await runtime::sleep_for(std::chrono::seconds(60));
  {
    HotkeyState& state = app->hotkeys();
    std::lock_guard lock(state.mutex);
    if (!state.suspended || state.generation != generation) co_return;
  }
  velm::log::info(commands_log(), "shortcut recording timed out; shortcuts back on");
  set_hotkeys_suspended(app, false);
}

std::optional<HotkeyAction> action_of(AppHandle& app, const Shortcut& shortcut) {
  HotkeyState& state = app.hotkeys();
  std::lock_guard lock(state.mutex);
  // Two actions can hold the same shortcut; the first in table order is returned, so the second
  // does not act.
  for (const RegisteredHotkey& entry : state.entries) {
    if (entry.shortcut == shortcut) return entry.action;
  }
  return std::nullopt;
}

// A refused start brings the main window to the update page.
runtime::Async<void> hotkey_toggle_session(std::shared_ptr<AppHandle> app, std::shared_ptr<engine::Engine> engine) {
  engine::EngineResult result;
  // Read once, so the update check and the choice between start and stop below rest on the same
  // answer. Only a start is held back by a mandatory update; a running session can still be
  // stopped.
  const bool idle = engine->session_view().state.status == engine::SessionStatus::idle;
  const std::expected<void, AppError> gate = idle ? require_no_mandatory_update(*app) : std::expected<void, AppError>{};
  if (!gate) {
    app->focus_main_window("/settings/update");
    velm::log::info(hotkeys_log(), "hotkey start refused: update required", velm::log::kv("code", gate.error().code));
    co_return;
  }
  if (!idle) {
    auto stopping = engine->stop_session();
    result = co_await std::move(stopping);
  } else {
    // The session starts with the languages, channels and transcript choice saved at this moment,
    // not those at the time the shortcut was registered.
    const Settings settings = engine->current_settings();
    engine::StartSessionRequest request;
    request.languages = settings.languages;
    request.channels = settings.default_channels;
    request.save_transcript = settings.save_transcripts;
    auto starting = engine->start_session(std::move(request));
    auto started = co_await std::move(starting);
    // A started session's value is not needed, so only the error is carried over to the shared
    // check below.
    if (!started) result = std::unexpected(std::move(started.error()));
  }
  if (!result) {
    velm::log::warn(hotkeys_log(), "toggle session from hotkey failed", velm::log::kv("code", result.error().code));
  }
}

// Paused goes to live; any other status asks for paused. The engine decides whether that is
// possible, and a refusal is only logged at debug level.
runtime::Async<void> hotkey_toggle_pause(std::shared_ptr<engine::Engine> engine) {
  const bool paused = engine->session_view().state.status == engine::SessionStatus::paused;
  const auto result = engine->set_session_paused(paused ? engine::SessionStatus::live : engine::SessionStatus::paused);
  if (!result) velm::log::debug(hotkeys_log(), "pause hotkey ignored", velm::log::kv("code", result.error().code));
  co_return;
}

runtime::Async<void> hotkey_toggle_mic(std::shared_ptr<engine::Engine> engine) {
  engine::ChannelUpdate update;
  update.mic_muted = !engine->session_view().state.channels.mic_muted;
  engine->set_channel(update);
  co_return;
}

}  // namespace

spdlog::logger& commands_log() {
  static const auto log = velm::log::logger("velm_desktop_lib::commands");
  return *log;
}

// An unchanged table returns early, so saving other settings does not touch the shortcuts. It also
// means that a refused shortcut is not tried again by applying the same table.
void apply_hotkeys(AppHandle& app, const Hotkeys& hotkeys) {
  std::vector<RegisteredHotkey> wanted = wanted_hotkeys(hotkeys);
  HotkeyState& state = app.hotkeys();
  std::vector<RegisteredHotkey> old;
  {
    std::lock_guard lock(state.mutex);
    if (state.entries == wanted) return;
    old = std::exchange(state.entries, wanted);
    // The old shortcuts were released when the suspension began, so there is nothing to unregister
    // here. The table is already replaced, which is what the resume will read.
    if (state.suspended) return;  // the resume registers the new table
  }
  // Any change releases every old shortcut and takes every new one.
  GlobalShortcutLayer& layer = app.global_shortcuts();
  // All old shortcuts are released before any new one is taken, so two actions can swap shortcuts
  // without meeting their own old registration.
  for (const RegisteredHotkey& entry : old) {
    if (auto released = layer.unregister_shortcut(entry.shortcut); !released) {
      velm::log::debug(hotkeys_log(), "shortcut was not registered", velm::log::kv("error", released.error()));
    }
  }
  register_all(app, wanted);
}

std::string refused_hotkeys_json(AppHandle& app) {
  HotkeyState& state = app.hotkeys();
  std::lock_guard lock(state.mutex);
  return write_refused(state.refused);
}

// Replaces the bits named in `decided` and keeps the others. With 00101 stored, decided 00100 and
// refused 00000, the result is 00001. The pages are told only when the result differs.
void record_refused_hotkeys(AppHandle& app, std::uint8_t decided, std::uint8_t refused) {
  HotkeyState& state = app.hotkeys();
  std::uint8_t now = 0;
  {
    std::lock_guard lock(state.mutex);
    now = static_cast<std::uint8_t>((state.refused & ~decided) | (refused & decided));
    if (now == state.refused) return;
    state.refused = now;
  }
  app.emit_to_all("hotkeys:refused", write_refused(now));
}

void set_hotkeys_suspended(const std::shared_ptr<AppHandle>& app, bool suspended) {
  HotkeyState& state = app->hotkeys();
  std::vector<RegisteredHotkey> entries;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    if (state.suspended == suspended) return;
    state.suspended = suspended;
    // Counted up on both suspend and resume, so a timer from an earlier suspension no longer
    // matches.
    generation = ++state.generation;
    entries = state.entries;
  }
  GlobalShortcutLayer& layer = app->global_shortcuts();
  if (suspended) {
    // Push-to-talk is switched off first: if its key is held now, the release may not arrive once
    // the shortcut is unregistered, and it would stay on.
    if (auto engine = app->managed().get<engine::Engine>()) engine->set_push_to_talk(false);
    for (const RegisteredHotkey& entry : entries) (void)layer.unregister_shortcut(entry.shortcut);
    app->runtime().spawn(resume_after_timeout(app, generation));
    return;
  }
  register_all(*app, entries);
}

}  // namespace velm::commands

namespace velm::commands {

// Does nothing for a shortcut that is not in the table or while no engine is managed.
void handle_shortcut_event(const std::shared_ptr<AppHandle>& app, const Shortcut& shortcut, ShortcutState state) {
  const std::optional<HotkeyAction> action = action_of(*app, shortcut);
  if (!action) return;
  auto engine = app->managed().get<engine::Engine>();
  if (!engine) return;
  const bool pressed = state == ShortcutState::pressed;
  // The only action that needs both edges: press switches it on, release off. The others act on
  // the press, so one keystroke does not toggle twice.
  if (*action == HotkeyAction::push_to_talk) {
    engine->set_push_to_talk(pressed);
    return;
  }
  if (!pressed) return;
  switch (*action) {
    case HotkeyAction::toggle_session:
      // The coroutine takes its own shared pointers, so the app and the engine live until it ends,
      // even after this handler has returned.
      app->runtime().spawn(hotkey_toggle_session(app, std::move(engine)));
      break;
    case HotkeyAction::toggle_overlay:
      engine->toggle_overlay();
      break;
    case HotkeyAction::pause:
      app->runtime().spawn(hotkey_toggle_pause(std::move(engine)));
      break;
    case HotkeyAction::toggle_mic:
      app->runtime().spawn(hotkey_toggle_mic(std::move(engine)));
      break;
    case HotkeyAction::push_to_talk:
      break;
  }
}

}  // namespace velm::commands
