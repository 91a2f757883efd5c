/*
 * Checks that the settings are kept as one JSON row, and what a load makes of records that are
 * partial, unreadable or cut off. The tests either save through the store or plant any text they
 * like in that row, then load and compare with the defaults. Unreadable text is also expected in
 * the log and under a second key.
 */
#include "test_support.h"

#include <velm/velm-store/settings_store.h>

#include <gtest/gtest.h>

namespace velm::store {
namespace {

using fixture::LogCapture;
using fixture::StoreTest;

class SettingsStoreTest : public StoreTest {
 protected:
  // Writes the text unchecked under the key that load_settings reads, replacing an earlier row.
  // The connection lock ends with the function, before the test loads.
  void store_row(const std::string& text) {
    auto conn = store->lock();
    auto statement = conn->prepare("INSERT OR REPLACE INTO settings(key, value) VALUES ('settings', ?1)");
    statement->bind_all(text);
    ASSERT_TRUE(statement->run().has_value());
  }
  Settings load() {
    auto loaded = load_settings(*store);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    // ASSERT cannot be used in a function that returns a value, so a failed load is reported above
    // and blank settings are handed back to let the test go on.
    return loaded.value_or(Settings{});
  }
};

TEST_F(SettingsStoreTest, SavesOneRowAndLoadsItBack) {
  EXPECT_EQ(load(), default_settings());
  // Loading from an empty table gives the defaults without storing them.
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM settings"), "0");

  Settings first = default_settings();
  first.onboarding_done = true;
  ASSERT_TRUE(save_settings(*store, first).has_value());
  Settings second = first;
  second.languages = {Language::ja, Language::ko};
  second.listen_output_device = "device-1";
  ASSERT_TRUE(save_settings(*store, second).has_value());
  EXPECT_EQ(raw().scalar("SELECT count(*) || ',' || min(key) FROM settings"), "1,settings");
  EXPECT_EQ(raw().scalar("SELECT value FROM settings"), serialize_settings(second));
  EXPECT_EQ(load(), second);
}

TEST_F(SettingsStoreTest, MissingFieldsComeFromTheDefaults) {
  Settings expected = default_settings();
  struct Case {
    const char* stored;
    void (*change)(Settings&);
  };
  // Defaults also fill gaps inside nested objects: with only `pause` stored, the other hotkeys
  // keep their default. A record that is null or a bare number counts as one with no fields.
  const Case cases[] = {
      {"{}", [](Settings&) {}},
      {R"({"onboardingDone":true})", [](Settings& s) { s.onboarding_done = true; }},
      {R"({"hotkeys":{"pause":"Ctrl+P"}})", [](Settings& s) { s.hotkeys.pause = "Ctrl+P"; }},
      {R"({"overlay":{"fontScale":1.5}})", [](Settings& s) { s.overlay.font_scale = 1.5f; }},
      {R"({"listenOutputDevice":null,"futureKey":[1]})", [](Settings&) {}},
      {"null", [](Settings&) {}},
      {"42", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store_row(c.stored);
    Settings want = expected;
    c.change(want);
    EXPECT_EQ(load(), want);
  }
  ASSERT_TRUE(save_settings(*store, load()).has_value());
  EXPECT_EQ(raw().scalar("SELECT value FROM settings").find("futureKey"), std::string::npos);
}

// An unreadable stored record still loads as the defaults, but it is logged
// and kept aside, so the first save cannot destroy it without a trace.
TEST_F(SettingsStoreTest, UnreadableRecordIsLoggedAndKeptBeforeTheDefaultsTakeOver) {
  const std::string stored = R"({"region":"Mars","onboardingDone":true,"uiLanguage":"de-DE"})";
  store_row(stored);
  LogCapture log("velm_store::settings");
  // One bad value gives up the whole record: the readable `onboardingDone` is not carried over
  // either.
  EXPECT_EQ(load(), default_settings());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stored settings are unreadable"), std::string::npos);
  EXPECT_NE(lines[0].find("unknown variant `Mars`"), std::string::npos);
  ASSERT_TRUE(save_settings(*store, default_settings()).has_value());
  EXPECT_EQ(raw().scalar("SELECT value FROM settings WHERE key = 'settings.unreadable'"), stored);

  store_row(R"({"uiLanguage":null})");
  EXPECT_EQ(load(), default_settings());

  store_row(R"({"onboardingDone":tr)");
  // Text cut off in mid-value is not JSON at all, so the load fails instead of falling back to the
  // defaults. It is still kept aside, taking the place of the record kept before.
  auto cut = load_settings(*store);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, StoreError::Kind::serialization);
  EXPECT_EQ(raw().scalar("SELECT value FROM settings WHERE key = 'settings.unreadable'"), R"({"onboardingDone":tr)");
}

}  // namespace
}  // namespace velm::store
