// Shortcut and tray commands against the recording application.
#include <gmock/gmock.h>

#include "harness.h"
#include "velm/velm-commands/hotkey_control.h"

namespace velm::commands::testing {
namespace {

using ::testing::HasSubstr;

// value() throws when the text does not parse, so a typo in a test's own expectation stops the
// test here.
Shortcut shortcut(std::string_view text) { return parse_shortcut(text).value(); }

// The action gets its quotes here, but shortcut_json is pasted in as it stands: pass a quoted JSON
// string, or a bare null. Nothing is escaped. For example, "pause" with null gives
// {"request":{"action":"pause","shortcut":null}}.
std::string set_request(std::string_view action, std::string_view shortcut_json) {
  return R"({"request":{"action":")" + std::string(action) + R"(","shortcut":)" + std::string(shortcut_json) + "}}";
}

class Shortcuts : public Harness {
 protected:
  // The base SetUp has to run first because app_ and engine_ are used right after it. Applying the
  // current hotkeys here means these tests start with the shortcuts registered, unlike tests on
  // the plain Harness.
  void SetUp() override {
    Harness::SetUp();
    apply_hotkeys(*app_, engine_->current_settings().hotkeys);
  }
  std::string set(std::string_view action, std::string_view shortcut_json) { return set_request(action, shortcut_json); }
};

TEST(ShortcutGrammar, ParsesModifiersAndKeys) {
  // Parsed values are compared, so letter case and the order of modifiers do not count.
  EXPECT_EQ(parse_shortcut("super+alt+t"), shortcut("Alt+Super+T"));
  EXPECT_EQ(parse_shortcut(" Ctrl + Alt + M "), (Shortcut{modifier::ctrl | modifier::alt, "M"}));
  EXPECT_EQ(parse_shortcut("Alt+Space"), (Shortcut{modifier::alt, "Space"}));
  EXPECT_EQ(parse_shortcut("cmd+f12"), (Shortcut{modifier::super, "F12"}));
  // In order: no text, no key, an empty part, two keys, an unknown key name, and function keys
  // outside the accepted range (F25 and F0, where F12 above parses).
  for (std::string_view bad : {"", "Alt+", "Alt++T", "Alt+T+U", "Alt+Foo", "F25", "Alt+F0"}) {
    EXPECT_FALSE(parse_shortcut(bad).has_value()) << bad;
  }
  // F5 alone or with only Shift is not usable; the combinations accepted below contain Ctrl, Alt
  // or Super.
  EXPECT_FALSE(usable_shortcut(parse_shortcut("Shift+F5")));
  EXPECT_FALSE(usable_shortcut(parse_shortcut("F5")));
  for (const std::string_view text : {"Alt+Super+T", "Alt+Space", "Alt+Super+S", "Alt+Super+P", "Ctrl+Alt+M"}) {
    EXPECT_TRUE(usable_shortcut(parse_shortcut(text))) << text;
  }
}

TEST_F(Shortcuts, SetHotkeyRegistersAndStores) {
  EXPECT_EQ(app_->shortcuts.registered().size(), 5u);
  const std::string reply = ok("set_hotkey", set("pause", R"("Ctrl+Alt+P")"));
  EXPECT_THAT(reply, HasSubstr(R"("pause":"Ctrl+Alt+P")"));
  // The command answers with the complete settings, so a caller needs no second request to see the
  // result.
  EXPECT_EQ(reply, ok("get_settings"));
  const auto registered = app_->shortcuts.registered();
  EXPECT_NE(std::find(registered.begin(), registered.end(), shortcut("Ctrl+Alt+P")), registered.end());
  // The new combination replaces the old one; leaving the old one registered would make both
  // trigger.
  EXPECT_EQ(std::find(registered.begin(), registered.end(), shortcut("Alt+Super+P")), registered.end());
  // Back to the default with null.
  EXPECT_THAT(ok("set_hotkey", set("pause", "null")), HasSubstr(R"("pause":"Alt+Super+P")"));
}

TEST_F(Shortcuts, RefusalsChangeNothing) {
  // A snapshot of the whole settings text, so that a change to any field by one of the three
  // refusals shows up below.
  const std::string before = ok("get_settings");
  EXPECT_EQ(rejected("set_hotkey", set("pause", R"("Shift+P")")), R"({"code":"hotkey.invalid","message":"Shift+P"})");
  // The duplicate is found although case and modifier order differ from the "Alt+Super+T" form,
  // while the message repeats the text as it was sent.
  EXPECT_EQ(rejected("set_hotkey", set("toggleOverlay", R"("super+alt+t")")),
            R"({"code":"hotkey.duplicate","message":"super+alt+t"})");
  app_->shortcuts.hold_elsewhere(shortcut("Ctrl+Alt+K"));
  EXPECT_EQ(rejected("set_hotkey", set("pause", R"("Ctrl+Alt+K")")),
            R"({"code":"hotkey.taken","message":"the combination is held by another program"})");
  EXPECT_EQ(ok("get_settings"), before);
  // Unchanged settings are not enough: the action's old shortcut must also still be registered
  // after the failed replacement.
  const auto registered = app_->shortcuts.registered();
  EXPECT_NE(std::find(registered.begin(), registered.end(), shortcut("Alt+Super+P")), registered.end());
}

TEST_F(Shortcuts, SameCombinationRegistersNothingButStoresTheText) {
  // Taken after SetUp has registered the defaults, so only calls made by the command below can
  // raise the count.
  const int calls = app_->shortcuts.register_calls();
  EXPECT_THAT(ok("set_hotkey", set("pause", R"("alt+super+p")")), HasSubstr(R"("pause":"alt+super+p")"));
  EXPECT_EQ(app_->shortcuts.register_calls(), calls);
}

TEST_F(Shortcuts, SuspendTurnsAllOffAndResumesAfterOneMinute) {
  EXPECT_EQ(ok("suspend_hotkeys", R"({"suspended":true})"), "null");
  EXPECT_TRUE(app_->shortcuts.registered().empty());
  EXPECT_EQ(ok("suspend_hotkeys", R"({"suspended":true})"), "null");  // no second timer
  // While recording, a free shortcut is only tested; a held one refused.
  EXPECT_THAT(ok("set_hotkey", set("pause", R"("Ctrl+Alt+P")")), HasSubstr(R"("pause":"Ctrl+Alt+P")"));
  EXPECT_TRUE(app_->shortcuts.registered().empty());
  // The refused change leaves toggleMic with its earlier shortcut, which is why five still come
  // back at the end.
  app_->shortcuts.hold_elsewhere(shortcut("Ctrl+Alt+K"));
  EXPECT_THAT(rejected("set_hotkey", set("toggleMic", R"("Ctrl+Alt+K")")), HasSubstr("hotkey.taken"));
  advance(59s, 1s);
  EXPECT_TRUE(app_->shortcuts.registered().empty());
  // 59 s and 2 s make 61 s, just past the minute. The resume registers the table as it is now, so
  // it includes the Ctrl+Alt+P stored during the suspension.
  advance(2s, 1s);
  const auto registered = app_->shortcuts.registered();
  EXPECT_EQ(registered.size(), 5u);
  EXPECT_NE(std::find(registered.begin(), registered.end(), shortcut("Ctrl+Alt+P")), registered.end());
}

TEST_F(Shortcuts, ResumeByCommandStopsTheTimer) {
  ok("suspend_hotkeys", R"({"suspended":true})");
  advance(30s, 1s);
  ok("suspend_hotkeys", R"({"suspended":false})");
  EXPECT_EQ(app_->shortcuts.registered().size(), 5u);
  // This second suspension begins at 30 s. After 45 s more the clock is at 75 s, past the first
  // timer's 60 s, so a first timer left running would have brought the shortcuts back too early.
  ok("suspend_hotkeys", R"({"suspended":true})");
  advance(45s, 1s);  // the first timer's minute has passed; the second's has not
  EXPECT_TRUE(app_->shortcuts.registered().empty());
}

// The "hotkeys:refused" payloads sent so far.
std::vector<std::string> refused_events(const FakeApp& app) {
  // Payloads keep the order of sending, so back() is the latest report and size() the number of
  // reports.
  std::vector<std::string> out;
  for (const auto& [event, payload] : app.events()) {
    if (event == "hotkeys:refused") out.push_back(payload);
  }
  return out;
}

TEST_F(Harness, AShortcutAnotherProgramHoldsIsReportedUntilOneWorks) {
  // The plain Harness is used because the combinations must be held before apply_hotkeys runs; the
  // Shortcuts fixture would already have registered them.
  app_->shortcuts.hold_elsewhere(shortcut("Alt+Space"));
  app_->shortcuts.hold_elsewhere(shortcut("Alt+Super+P"));
  EXPECT_EQ(ok("get_refused_hotkeys"), "[]");
  apply_hotkeys(*app_, engine_->current_settings().hotkeys);
  EXPECT_EQ(ok("get_refused_hotkeys"), R"(["pushToTalk","pause"])");
  // Both refusals travel in one event, not one event for each action.
  EXPECT_EQ(refused_events(*app_), std::vector<std::string>{R"(["pushToTalk","pause"])"});

  // Recording a shortcut and giving up: still refused, nothing new to tell.
  ok("suspend_hotkeys", R"({"suspended":true})");
  // Resuming tries the registrations again and meets the same two refusals. An event is sent only
  // when the list differs from the last one, so the count stays at 1.
  ok("suspend_hotkeys", R"({"suspended":false})");
  EXPECT_EQ(ok("get_refused_hotkeys"), R"(["pushToTalk","pause"])");
  EXPECT_EQ(refused_events(*app_).size(), 1u);

  // Another shortcut for the action works; the stored table keeps its texts.
  EXPECT_THAT(ok("set_hotkey", set_request("pushToTalk", R"("Ctrl+Alt+Space")")), HasSubstr(R"("pushToTalk":"Ctrl+Alt+Space")"));
  EXPECT_EQ(ok("get_refused_hotkeys"), R"(["pause"])");
  EXPECT_EQ(refused_events(*app_).back(), R"(["pause"])");

  // Settings saved with the held default again: refused again.
  Settings settings = engine_->current_settings();
  // The defaults bring back Alt+Space, which is still held elsewhere, so the list grows again and
  // a third event follows: two names, one name, two names.
  settings.hotkeys = default_hotkeys();
  ok("update_settings", "{\"settings\":" + serialize_settings(settings) + "}");
  EXPECT_EQ(ok("get_refused_hotkeys"), R"(["pushToTalk","pause"])");
  EXPECT_EQ(refused_events(*app_).back(), R"(["pushToTalk","pause"])");
  EXPECT_EQ(refused_events(*app_).size(), 3u);
}

// The items are pasted in as raw JSON, so the caller passes the complete array with its brackets.
std::string menu(std::string_view items) { return R"({"request":{"items":)" + std::string(items) + "}}"; }

TEST_F(Harness, TrayMenuIsBuiltOnceAndUpdatedInPlace) {
  const std::string first = menu(
      R"([{"kind":"item","id":"start","text":"Start","enabled":true,"checked":null,"accelerator":"Alt+Super+T","icon":null},)"
      R"({"kind":"separator"},{"kind":"submenu","id":"lang","text":"Languages","enabled":true,"items":[)"
      R"({"kind":"item","id":"zh","text":"Chinese","enabled":true,"checked":true,"accelerator":null,"icon":null}]}])");
  EXPECT_EQ(ok("set_tray_menu", first), "null");
  // Even an identical menu goes through the update path: one build and one update after two calls.
  EXPECT_EQ(ok("set_tray_menu", first), "null");
  EXPECT_EQ(app_->tray_layer.builds, 1);
  EXPECT_EQ(app_->tray_layer.updates, 1);
  // Text and checked value change: in place.
  std::string renamed = first;
  // The replaced lengths count the quotes: "Start" with them is 7 characters, and "checked":true
  // is 14.
  renamed.replace(renamed.find("\"Start\""), 7, "\"Begin\"");
  renamed.replace(renamed.find("\"checked\":true"), 14, "\"checked\":false");
  EXPECT_EQ(ok("set_tray_menu", renamed), "null");
  EXPECT_EQ(app_->tray_layer.builds, 1);
  // ASSERT ends the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(app_->tray_layer.attached, nullptr);
  EXPECT_EQ(app_->tray_layer.attached->items[0].text, "Begin");
  // A check mark that was not there: rebuilt.
  std::string checked = first;
  // The first "checked":null belongs to the start entry. Null means no check mark at all and false
  // an unticked one, so this changes the kind of entry and cannot be done in place.
  checked.replace(checked.find("\"checked\":null"), 14, "\"checked\":false");
  EXPECT_EQ(ok("set_tray_menu", checked), "null");
  EXPECT_EQ(app_->tray_layer.builds, 2);
  // An empty list still attaches a menu, one without entries; it differs in structure, hence the
  // third build.
  EXPECT_EQ(ok("set_tray_menu", menu("[]")), "null");
  EXPECT_EQ(app_->tray_layer.builds, 3);
  EXPECT_TRUE(app_->tray_layer.attached->items.empty());
}

TEST_F(Harness, TrayMenuWithoutIconOrWithAFailingLayer) {
  // Without an icon the command succeeds, but no menu is recorded as attached.
  app_->tray_layer.icon_present = false;
  EXPECT_EQ(ok("set_tray_menu", menu("[]")), "null");
  EXPECT_FALSE(tray_state_->attached.has_value());
  app_->tray_layer.icon_present = true;
  // The layer's own text becomes the message under the code "internal", and the state stays empty,
  // so a failed menu is not taken for an attached one.
  app_->tray_layer.fail_with = "menu layer down";
  EXPECT_EQ(rejected("set_tray_menu", menu("[]")), R"({"code":"internal","message":"menu layer down"})");
  EXPECT_FALSE(tray_state_->attached.has_value());
  // The array form holds the one value of "items".
  app_->tray_layer.fail_with.reset();
  // The outer array stands for the request's fields by position, and its single element is the
  // list of items.
  EXPECT_EQ(ok("set_tray_menu", R"({"request":[[{"kind":"separator"}]]})"), "null");
  EXPECT_EQ(tray_state_->attached->items.size(), 1u);
}

}  // namespace
}  // namespace velm::commands::testing
