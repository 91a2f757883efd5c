// What the tray reports to the pages: the menu opening and a chosen entry.
#include <gmock/gmock.h>

#include "harness.h"

namespace velm::commands::testing {
namespace {

class TrayEvents : public Harness {
 protected:
  // One entry has a tick at the top level; the other sits inside a submenu and has no "checked"
  // key.
  static constexpr std::string_view kMenu =
      R"({"request":{"items":[{"kind":"item","id":"tray.mic","text":"Mic","enabled":true,"checked":true},
      {"kind":"submenu","id":"tray.more","text":"More","enabled":true,"items":[
        {"kind":"item","id":"tray.quit","text":"Quit","enabled":true}]}]}})";
};

TEST_F(TrayEvents, OnlyOurEntriesReachThePagesAndTicksComeFromTheModel) {
  handle_tray_opening(*app_);
  // The prefix "tray." decides: "tray." alone passes with nothing after it, while "tray",
  // "other.mic" and the empty id are dropped.
  for (std::string_view id : {"tray.mic", "tray.quit", "tray.", "tray", "other.mic", ""}) {
    handle_tray_menu_event(*app_, id);  // before any menu: no tick work
  }
  EXPECT_EQ(app_->events(), (std::vector<std::pair<std::string, std::string>>{{"tray:opening", "null"},
                                                                              {"tray:selected", "\"tray.mic\""},
                                                                              {"tray:selected", "\"tray.quit\""},
                                                                              {"tray:selected", "\"tray.\""}}));
  ok("set_tray_menu", kMenu);
  // Attaching the menu may count as work of its own, so the checks below compare with this value.
  const int updates = app_->tray_layer.updates;
  handle_tray_menu_event(*app_, "tray.quit");  // no tick
  EXPECT_EQ(app_->tray_layer.updates, updates);
  // The model still says ticked, yet choosing the entry costs exactly one update to write that
  // tick again.
  handle_tray_menu_event(*app_, "tray.mic");  // put back to the model's tick
  EXPECT_EQ(app_->tray_layer.updates, updates + 1);
}

TEST(TrayModelTick, FirstTickDepthFirst) {
  std::vector<TrayMenuItem> items(3);
  items[0] = {TrayMenuItem::Kind::item, "a", "", true, std::nullopt, {}, {}, {}};
  items[1] = {TrayMenuItem::Kind::submenu, "s", "", true, {}, {}, {}, {{TrayMenuItem::Kind::item, "a", "", true, false, {}, {}, {}}}};
  items[2] = {TrayMenuItem::Kind::item, "a", "", true, true, {}, {}, {}};
  // The first "a" has no tick and is passed over; the one inside the submenu holds false and wins
  // over the later top-level true. False is a found value, distinct from nullopt.
  EXPECT_EQ(find_model_tick("a", items), false);
  // The submenu matches by id but carries no tick, so the answer equals that for the unknown id
  // "b".
  EXPECT_EQ(find_model_tick("s", items), std::nullopt);
  EXPECT_EQ(find_model_tick("b", items), std::nullopt);
}

}  // namespace
}  // namespace velm::commands::testing
