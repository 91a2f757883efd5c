// The contract with the front-end: replies and event payloads as this side
// writes them, checked against the front-end's TypeScript types. The test
// renders every sample into apps/desktop/web/src/ipc/contract.test.ts, whose
// type check (`satisfies`) runs in the front-end's CI; here the rendered
// text must equal the committed file, so neither side can drift alone.
// VELM_WRITE_CONTRACT=1 writes the file instead of comparing.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "harness.h"

namespace velm::commands::testing {
namespace {

// The three strings go into the TypeScript text unescaped, so json must already be valid JSON and
// ts_type an expression the generated module can resolve, such as T.Settings.
struct Sample {
  std::string name;     // command or event name
  std::string ts_type;  // the front-end type it must satisfy
  std::string json;     // as the program sends it
};

// Builds the whole TypeScript module as one string: the imports, the constants replies and events,
// then one vitest case. Samples appear in the order they were recorded. samples_of reads the
// sample lines back by their punctuation, so the two functions must change together.
std::string render(const std::vector<Sample>& replies, const std::vector<Sample>& events) {
  std::string out =
      "// Written by the native contract test (velm-commands-tests, Contract.*): replies and event\n"
      "// payloads exactly as the program sends them, each checked against the front-end's type.\n"
      "// Regenerate with VELM_WRITE_CONTRACT=1 after a deliberate change on either side.\n"
      "import { describe, expect, it } from \"vitest\";\n"
      "import { allCommands, eventNames } from \"./index\";\n"
      "import type * as T from \"./index\";\n\n";
  const auto block = [&out](std::string_view name, const std::vector<Sample>& samples) {
    out += "const ";
    out += name;
    out += " = {\n";
    for (const Sample& s : samples) {
      // One line per sample; stop_session, for example, becomes `  "stop_session": (null)
      // satisfies null,`. The JSON must hold no raw line break, or samples_of, which reads line by
      // line, would miss the sample.
      out += "  \"" + s.name + "\": (" + s.json + ") satisfies " + s.ts_type + ",\n";
    }
    out += "};\n\n";
  };
  block("replies", replies);
  block("events", events);
  // Names need a check at run time, because satisfies looks only at the value and would accept a
  // misspelt key.
  out +=
      "describe(\"native contract samples\", () => {\n"
      "  it(\"name only commands and events of the front-end\", () => {\n"
      "    const commands: readonly string[] = allCommands;\n"
      "    const known: readonly string[] = Object.values(eventNames);\n"
      "    for (const name of Object.keys(replies)) expect(commands).toContain(name);\n"
      "    for (const name of Object.keys(events)) expect(known).toContain(name);\n"
      "  });\n"
      "});\n";
  return out;
}

// The committed samples, "name" -> JSON text, from the rendered lines
//   "name": (<json>) satisfies <type>,
std::map<std::string, std::string> samples_of(const std::string& text) {
  // Replies and events share this map, so a name used twice keeps only its last sample and makes
  // the map smaller than the number of samples.
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find("\": (");
    // The first opening mark and the last closing mark are taken, so JSON text that itself
    // contains either mark is still cut at its outer ends.
    const std::size_t close = line.rfind(") satisfies ");
    // Passes over imports, braces and the vitest case. The test for close < open keeps the length
    // below from wrapping round, as both positions are unsigned.
    if (!line.starts_with("  \"") || open == std::string::npos || close == std::string::npos || close < open) continue;
    // For `  "set_channel": (null) satisfies null,` open is 14 and close is 22: the name is the 11
    // characters from 3, the JSON the 4 characters from 18.
    out[line.substr(3, open - 3)] = line.substr(open + 4, close - open - 4);
  }
  return out;
}

// Same shape: the same keys in the same order and the same kinds of value.
// A null, or an empty array, stands for any value: what a running session
// has filled in depends on timing.
bool same_shape(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_null() || b.is_null()) return true;
  // The parser picks the kind from the spelling, so 1 and 0.5 have different kinds. Without this
  // line the kind test below would report a changed shape when a value merely became whole.
  if (a.is_number() && b.is_number()) return true;
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    // The first element speaks for the whole array; lengths and later elements are not compared.
    return x.empty() || y.empty() || same_shape(x[0], y[0]);
  }
  // Strings and booleans of equal kind match whatever their value.
  if (!a.is_object()) return true;
  const auto& x = a.get_object();
  const auto& y = b.get_object();
  // Equal sizes also let the loop below advance j without testing it against the end of y.
  if (x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->key() != j->key() || !same_shape(i->value(), j->value())) return false;
  }
  return true;
}

class Contract : public Harness {
 protected:
  // A failed ASSERT_TRUE leaves only this helper, so the test runs on without the sample and the
  // count check at its end fails too.
  void reply(std::string name, std::string ts_type, std::string_view arguments = "{}") {
    Answer a = call(name, arguments);
    ASSERT_TRUE(a.ok) << name << " -> " << a.json;
    replies_.push_back({std::move(name), std::move(ts_type), std::move(a.json)});
  }
  // Takes the first event of that name sent so far and ignores later ones, so it must come after
  // the command that causes the event.
  void event(std::string_view name, std::string ts_type) {
    for (const auto& [event, payload] : sink_->windows()) {
      if (event == name) {
        events_.push_back({std::string(name), std::move(ts_type), payload});
        return;
      }
    }
    ADD_FAILURE() << "no " << name << " event was sent";
  }

  // Renders a record that no session sent. The name is checked against the payload's own event
  // name first, so a sample cannot be filed under the wrong event.
  void written(std::string_view name, std::string ts_type, engine::EngineEvent payload) {
    ASSERT_EQ(engine::event_name(payload), name);
    std::string json;
    engine::write_event_payload(json, payload);
    events_.push_back({std::string(name), std::move(ts_type), std::move(json)});
  }
  // The fields are filled because same_shape lets a null or an empty array match anything: a field
  // left that way would not really be compared.
  static store::Segment sample_segment() {
    store::Segment segment;
    segment.id = "them-1";
    segment.stream = StreamSide::them;
    segment.speaker = store::Speaker{"spk-1", "Daniel"};
    segment.source_lang = Language::en;
    segment.target_lang = Language::zh;
    segment.source_text = "Let's lock the scope";
    segment.target_text = "我们先确定范围";
    segment.stability = Stability::final;
    segment.start_ms = 4300;
    segment.end_ms = 5100;
    segment.glossary_hits = {GlossaryHit{"term-1", 6, 10}};
    return segment;
  }

  std::vector<Sample> replies_;
  std::vector<Sample> events_;
};

// The steps build on each other in one engine: queries first, then a session that is started,
// changed and stopped. The events are read from the sink afterwards.
TEST_F(Contract, SamplesMatchTheFrontEndTypes) {
  reply("get_settings", "T.Settings");
  reply("get_provider_status", "T.ProviderStatus[]");
  reply("get_permissions", "T.Permissions");
  reply("get_accessibility_prefs", "T.AccessibilityPrefs");
  UpdateState update;
  // A default state renders available, progress and lastCheckedMs as null, which would match any
  // shape, so these are given values before the reply is taken.
  update.current_version = "0.1.9";
  update.available = AvailableUpdate{"0.2.0", "fixes", "2026-12-01T00:00:00Z", false};
  update.progress = 0.5;
  update.last_checked_ms = 1'765'000'000'000;
  updater_->set(update);
  reply("get_update_state", "T.UpdateState");
  reply("get_driver_status", "T.DriverStatus");
  reply("list_output_devices", "T.OutputDevice[]");
  reply("request_permission", "T.PermissionState", R"({"kind":"microphone"})");
  reply("list_meeting_apps", "T.MeetingApp[]");
  reply("get_device_status", "T.DeviceStatus");
  // Must be set before the session starts, so that opening the virtual cable feed fails. The steps
  // below rely on an active alert: at(0) throws if there is none.
  backend_->feed_fails = true;
  reply("start_session", "T.SessionSnapshotReply", start_args());
  reply("get_session_snapshot", "T.SessionSnapshotReply");
  reply("get_active_alerts", "T.Alert[]");
  // The current settings are sent back whole, since the command refuses a request with missing
  // fields.
  Settings settings = engine_->current_settings();
  reply("update_settings", "T.Settings", "{\"settings\":" + serialize_settings(settings) + "}");
  reply("set_hotkey", "T.Settings", R"({"request":{"action":"pause","shortcut":"Ctrl+Alt+P"}})");
  // The shortcut is taken before the hotkeys are applied, so that applying them can meet a
  // refusal; an empty list in the reply would match any other list.
  app_->shortcuts.hold_elsewhere(parse_shortcut("Ctrl+Alt+M").value());
  apply_hotkeys(*app_, default_hotkeys());
  reply("get_refused_hotkeys", "T.HotkeyAction[]");
  reply("set_channel", "null", R"({"request":{"listen":false}})");
  const std::string alert_id = engine_->active_alerts().at(0).id;
  reply("run_alert_action", "null", R"({"request":{"alertId":")" + alert_id + R"(","action":"dismiss"}})");
  reply("stop_session", "null");

  event("session:state", "T.SessionSnapshot");
  // What a running session sends depends on timing: fixed records through
  // the same writer keep the samples stable.
  written("session:segment", "{ segment: T.Segment }", sample_segment());
  written("session:levels", "T.Levels", engine::Levels{});
  engine::Metrics metrics;
  metrics.them.first_text_ms = 640;
  metrics.them.lag_ms = 900;
  written("session:metrics", "T.SessionMetrics", metrics);
  event("app:alert", "T.Alert");
  event("app:alert-cleared", "string");
  event("settings:changed", "T.Settings");

  const std::string text = render(replies_, events_);
  const std::filesystem::path file = VELM_CONTRACT_FILE;
  // Only the exact value 1 writes, and then nothing is compared. Binary mode keeps the line ends
  // as rendered on every platform.
  if (const char* write = std::getenv("VELM_WRITE_CONTRACT"); write != nullptr && std::string_view(write) == "1") {
    std::ofstream(file, std::ios::binary) << text;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream committed;
  committed << in.rdbuf();
  const auto expected = samples_of(committed.str());
  const auto actual = samples_of(text);
  // Together with the lookup below this makes both sets of names equal: a surplus committed sample
  // fails here, a renamed one there. A file that cannot be opened reads as empty text and fails
  // here as well.
  ASSERT_EQ(expected.size(), replies_.size() + events_.size()) << "regenerate " << file << " with VELM_WRITE_CONTRACT=1";
  for (const auto& [name, json] : actual) {
    const auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << name << " is not in " << file;
    EXPECT_TRUE(same_shape(boost::json::parse(it->second), boost::json::parse(json)))
        << name << " changed shape: regenerate " << file << " with VELM_WRITE_CONTRACT=1\n"
        << it->second << "\n" << json;
  }
}

}  // namespace
}  // namespace velm::commands::testing
