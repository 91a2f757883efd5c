// What a press and a release of each global shortcut do.
#include <gmock/gmock.h>

#include "harness.h"
#include "velm/velm-commands/hotkey_control.h"

namespace velm::commands::testing {
namespace {

// Hands presses and releases straight to the shortcut handler and reads the result from the
// engine's snapshot, the events sent and what the fake app recorded. The set-up registers the
// shortcuts of the current settings, without which a press finds no action. `key` then moves
// virtual time on so that the posted work has run before a test looks. Starting and stopping a
// session can take longer, so those tests wait with `until_status`.
class HotkeyActions : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    apply_hotkeys(*app_, engine_->current_settings().hotkeys);
  }
  void key(std::string_view text, ShortcutState state) {
    handle_shortcut_event(app_, parse_shortcut(text).value(), state);
    advance(100ms);  // the task actions run on the runtime
  }
  // Moves virtual time on until the session reaches `status` (a stop also
  // waits for work on the blocking pool), for at most a virtual minute.
  void until_status(engine::SessionStatus status) {
    // 6,000 steps of 10 ms are the virtual minute. Running out of steps is not a failure here, so
    // callers check the status afterwards.
    for (int step = 0; step < 6000 && snapshot().status != status; ++step) advance(10ms);
  }
  // These must match the shortcuts in the default settings; any other text is an unknown shortcut
  // and its press does nothing.
  static constexpr std::string_view kTalk = "Alt+Space";
  static constexpr std::string_view kSession = "Alt+Super+T";
  static constexpr std::string_view kPause = "Alt+Super+P";
  static constexpr std::string_view kMic = "Ctrl+Alt+M";
  static constexpr std::string_view kOverlay = "Alt+Super+S";
};

TEST_F(HotkeyActions, PushToTalkFollowsPressAndReleaseOnce) {
  const std::size_t before = sink_->count("session:state");
  key(kTalk, ShortcutState::pressed);
  EXPECT_TRUE(snapshot().channels.push_to_talk_pressed);
  key(kTalk, ShortcutState::pressed);
  // Holding a key can repeat the press, and the repeat must not send the state again.
  EXPECT_EQ(sink_->count("session:state"), before + 1);
  key(kTalk, ShortcutState::released);
  EXPECT_FALSE(snapshot().channels.push_to_talk_pressed);
  key(kTalk, ShortcutState::released);
  // One event for the press and one for the release; the two repeats add none.
  EXPECT_EQ(sink_->count("session:state"), before + 2);
}

TEST_F(HotkeyActions, ReleasesAndUnknownShortcutsDoNothing) {
  const std::size_t before = sink_->count("session:state");
  for (std::string_view text : {kSession, kPause, kMic, kOverlay}) key(text, ShortcutState::released);
  // Parses as a shortcut but has no entry in the table.
  key("Ctrl+Alt+Z", ShortcutState::pressed);
  EXPECT_EQ(sink_->count("session:state"), before);
  EXPECT_EQ(snapshot().status, engine::SessionStatus::idle);
}

TEST_F(HotkeyActions, MicTogglesAndPauseWhileIdleIsIgnored) {
  key(kMic, ShortcutState::pressed);
  EXPECT_TRUE(snapshot().channels.mic_muted);
  key(kMic, ShortcutState::pressed);
  EXPECT_FALSE(snapshot().channels.mic_muted);
  key(kPause, ShortcutState::pressed);
  EXPECT_EQ(snapshot().status, engine::SessionStatus::idle);
}

// The table is read in a fixed order and keeps every usable entry: two
// actions on one shortcut (the first acts) and an entry the desktop refused.
TEST_F(HotkeyActions, TheTableKeepsItsOrderSharedShortcutsAndRefusedEntries) {
  Hotkeys keys = default_hotkeys();
  // Microphone and pause now share Ctrl+Alt+M.
  keys.pause = kMic;
  keys.toggle_overlay = "Ctrl+Alt+K";
  const Shortcut held = parse_shortcut("Ctrl+Alt+K").value();
  // Has to come before `apply_hotkeys`, so that registering this shortcut is refused.
  app_->shortcuts.hold_elsewhere(held);
  apply_hotkeys(*app_, keys);
  const auto mic = parse_shortcut(kMic).value();
  // The order is session, microphone, talk, overlay, pause. The refused shortcut keeps its entry
  // though it is missing from the registered ones, and the shared one appears twice.
  const std::vector<RegisteredHotkey> expected = {{parse_shortcut(kSession).value(), HotkeyAction::toggle_session},
                                                  {mic, HotkeyAction::toggle_mic},
                                                  {parse_shortcut(kTalk).value(), HotkeyAction::push_to_talk},
                                                  {held, HotkeyAction::toggle_overlay},
                                                  {mic, HotkeyAction::pause}};
  {
    std::lock_guard lock(app_->hotkey_state.mutex);
    EXPECT_EQ(app_->hotkey_state.entries, expected);
  }
  EXPECT_THAT(app_->shortcuts.registered(), ::testing::Not(::testing::Contains(held)));
  key(kMic, ShortcutState::pressed);
  // Microphone stands before pause in the table, so it is the one that acts.
  EXPECT_TRUE(snapshot().channels.mic_muted);
  // Applying the same texts again leaves the registrations alone.
  const int calls = app_->shortcuts.register_calls();
  apply_hotkeys(*app_, keys);
  EXPECT_EQ(app_->shortcuts.register_calls(), calls);
}

TEST_F(HotkeyActions, ToggleSessionStartsFromTheSettingsAndStops) {
  key(kSession, ShortcutState::pressed);
  until_status(engine::SessionStatus::live);
  EXPECT_EQ(snapshot().status, engine::SessionStatus::live);
  // A shortcut carries no arguments, so the session takes its languages from the settings.
  EXPECT_EQ(snapshot().languages, engine_->current_settings().languages);
  key(kPause, ShortcutState::pressed);
  EXPECT_EQ(snapshot().status, engine::SessionStatus::paused);
  key(kPause, ShortcutState::pressed);
  EXPECT_EQ(snapshot().status, engine::SessionStatus::live);
  key(kSession, ShortcutState::pressed);
  until_status(engine::SessionStatus::idle);
  EXPECT_EQ(snapshot().status, engine::SessionStatus::idle);
}

TEST_F(HotkeyActions, AMandatoryUpdateSendsTheStartToTheUpdatePage) {
  UpdateState state;
  // The last field marks the update as mandatory.
  state.available = AvailableUpdate{"2.0.0", "", std::nullopt, true};
  updater_->set(state);
  key(kSession, ShortcutState::pressed);
  EXPECT_EQ(snapshot().status, engine::SessionStatus::idle);
  // A key press has no caller to answer with an error, so the main window opens on the update page
  // instead.
  EXPECT_EQ(app_->focused(), (std::vector<std::optional<std::string>>{"/settings/update"}));
}

}  // namespace
}  // namespace velm::commands::testing
