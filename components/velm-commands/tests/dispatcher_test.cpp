// The dispatcher through the headless harness: name matching, the argument
// reader's rejections, the reply forms and the small in-place commands.
#include <gmock/gmock.h>

#include "harness.h"
#include "velm/shared-types/json_write.h"

namespace velm::commands::testing {
namespace {

using ::testing::HasSubstr;

// The names are near misses of real commands: other case, trailing space or newline, a prefix, a
// longer name, an empty one. invoke_handler must return false and leave the reply uncalled, so
// that the caller can still answer the request itself.
TEST_F(Harness, UnknownNamesAreLeftToTheShell) {
  for (std::string_view name : {"Get_settings", "get_settings ", "get_setting", "get", "", "quit_app\n",
                                "list_meetings_x", "GET_SESSION_SNAPSHOT"}) {
    bool replied = false;
    const bool known = dispatcher_->invoke_handler(
        IpcRequest{.command = std::string(name), .arguments = std::string("{}"), .window = "main",
                   .reply = [&](IpcReply) { replied = true; }});
    EXPECT_FALSE(known) << name;
    EXPECT_FALSE(replied) << name;
  }
}

// Pins the size of the command table and the range of name lengths, so adding or removing a
// command means changing the count here.
TEST_F(Harness, EveryCommandOfTheTableIsKnown) {
  const std::vector<std::string_view> names = Dispatcher::command_names();
  ASSERT_EQ(names.size(), 54u);
  for (std::string_view name : names) {
    EXPECT_GE(name.size(), 7u);
    // save_provider_credential has exactly 24 characters, so a longer command name fails here
    // until the bound is raised.
    EXPECT_LE(name.size(), 24u);
  }
  // Without an update endpoint a check changes nothing.
  EXPECT_EQ(ok("check_for_updates"),
            R"({"status":"idle","currentVersion":"","available":null,"progress":null,"lastCheckedMs":null,"errorCode":null,"enabled":true})");
}

// One call that the argument reader must refuse. An empty reason means that only the start of the
// message is checked and the wording after it is left open.
struct ArgumentCase {
  std::string_view command;
  std::string_view arguments;
  std::string_view reason;  // after "invalid args `key` for command `command`: "
  std::string_view key;
};

// Covers number ranges, wrong types, missing and repeated fields, unknown variants and sequences
// given in place of objects. Each call goes through rejected(), which also fails the test if the
// command is unknown or accepts the arguments.
TEST_F(Harness, ArgumentRejectionsNameKeyCommandAndReason) {
  const ArgumentCase cases[] = {
      {"set_original_volume", R"({"percent":256})", "invalid value: integer `256`, expected u8", "percent"},
      {"set_original_volume", R"({"percent":-1})", "invalid value: integer `-1`, expected u8", "percent"},
      {"set_original_volume", R"({"percent":50.5})", "invalid type: floating point `50.5`, expected u8", "percent"},
      {"set_original_volume", R"({"percent":"50"})", "invalid type: string \"50\", expected u8", "percent"},
      {"set_original_volume", R"({})", "command set_original_volume missing required key percent", "percent"},
      {"set_original_volume", R"([40])", "command set_original_volume missing required key percent", "percent"},
      {"set_push_to_talk", R"({})", "command set_push_to_talk missing required key pressed", "pressed"},
      {"set_push_to_talk", R"({"pressed":1})", "invalid type: integer `1`, expected a boolean", "pressed"},
      {"set_overlay_visible", R"({"visible":null})", "invalid type: null, expected a boolean", "visible"},
      {"request_permission", R"({"kind":"Microphone"})",
       "unknown variant `Microphone`, expected one of `microphone`, `systemAudio`", "kind"},
      {"request_permission", R"({"kind":{"microphone":1}})", "", "kind"},
      {"open_system_settings", R"({"kind":3})", "", "kind"},
      {"start_session",
       R"({"request":{"languages":{"mine":"zh","theirs":"en"},"channels":{"subtitles":true,"listen":true,"speakMode":"off","pushToTalkPressed":false,"originalVolumePercent":0}}})",
       "missing field `saveTranscript`", "request"},
      {"start_session", R"({"request":[null,["zh","en"]]})", "", "request"},
      {"set_channel", R"({"request":{"listen":true,"listen":false}})", "duplicate field `listen`", "request"},
      // Repeats are found in each object of the member that is read.
      {"set_channel", R"({"x":{"y":1,"y":2},"request":{"listen":true,"listen":false}})", "duplicate field `listen`",
       "request"},
      {"set_channel", R"({"request":{"listen":true,"speakMode":"off","z":{"a":1,"a":2}}})", "duplicate field `a`",
       "request"},
      {"set_channel", R"({"request":{"listen":{"x":1,"x":2}},"request":{"listen":true,"listen":false}})",
       "duplicate field `listen`", "request"},
      {"sign_out", R"({"request":[]})", "invalid length 0, expected struct SignOutRequest with 1 element", "request"},
      {"set_channel", R"({"request":[true,false]})", "", "request"},
      {"set_channel", R"({"request":[true,false,"off",false,true]})", "", "request"},
      {"set_channel", R"({"request":{"speakMode":"loud"}})",
       "unknown variant `loud`, expected one of `off`, `pushToTalk`, `continuous`", "request"},
      {"set_languages", R"({"request":{"mine":"zh","theirs":"xx"}})", "", "request"},
      {"set_languages", R"({"request":["zh"]})", "", "request"},
      {"run_alert_action", R"({"request":{"alertId":"a","action":"explode"}})", "", "request"},
      {"save_provider_credential", R"({"request":{"id":"azure","field":"apiKey","value":"k"}})",
       "unknown variant `azure`, expected one of `openai`, `gemini`, `qwen`, `seed`, `mock`", "request"},
      {"update_settings", R"({"settings":{}})", "missing field `languages`", "settings"},
      {"show_main_window", R"({"route":5})", "invalid type: integer `5`, expected a string", "route"},
      {"log_ui_error", R"({"line":["x"]})", "invalid type: sequence, expected a string", "line"},
      {"set_hotkey", R"({"request":{"shortcut":"Alt+K"}})", "missing field `action`", "request"},
      {"set_hotkey", R"({"request":{"action":"pause","shortcut":7}})", "", "request"},
      {"suspend_hotkeys", R"({"suspended":"yes"})", "invalid type: string \"yes\", expected a boolean", "suspended"},
      {"set_tray_menu", R"({"request":{"items":[{"kind":"flyout"}]}})", "", "request"},
      {"set_tray_menu", R"({"request":{}})", "missing field `items`", "request"},
      {"set_tray_menu", R"({"request":{"items":[{"kind":"item","id":"a","text":"A"}]}})", "missing field `enabled`",
       "request"},
      {"set_tray_menu", R"({"request":{"items":[{"kind":"submenu","id":"a","text":"A","items":[]}]}})",
       "missing field `enabled`", "request"},
  };
  for (const ArgumentCase& c : cases) {
    const std::string json = rejected(c.command, c.arguments);
    // The reply is a JSON string, so the expected text starts with its opening quote. Backquotes
    // need no escape in JSON and can be compared as they are.
    const std::string prefix = "\"invalid args `" + std::string(c.key) + "` for command `" + std::string(c.command) + "`: ";
    EXPECT_TRUE(json.starts_with(prefix)) << c.command << " " << c.arguments << " -> " << json;
    if (!c.reason.empty()) {
      std::string reason;
      // append_string quotes and escapes the reason as the reply does, so "50" with its quotes
      // becomes \"50\". In the reply the reason continues a string already open, hence substr(1)
      // drops the opening quote. The closing quote stays and proves that nothing follows the
      // reason.
      json::append_string(reason, c.reason);
      EXPECT_EQ(json.substr(prefix.size()), reason.substr(1)) << c.command << " " << c.arguments;
    }
  }
  EXPECT_EQ(snapshot().channels.original_volume_percent, 20);  // nothing of a rejected call ran
  // A set_original_volume call that ran would have sent this event even with an unchanged volume,
  // so zero shows that none of them got past the reader.
  EXPECT_EQ(sink_->count("session:state"), 0u);
}

// Two kinds of argument that hold no readable JSON, raw bytes and text cut short, must be reported
// under the key the command wanted, like any other bad argument.
TEST_F(Harness, BytesPayloadsAndUnreadableTextAreArgumentErrors) {
  Answer answer;
  // Goes to the dispatcher directly because call() takes only text. The clock is not advanced, so
  // the reply has to arrive before invoke_handler returns; otherwise answer.json would still be
  // empty below.
  dispatcher_->invoke_handler(IpcRequest{.command = "set_push_to_talk",
                                         .arguments = RawBytes{{1, 2, 3}},
                                         .window = "main",
                                         .reply = [&](IpcReply r) { answer = {true, r.ok, r.json}; }});
  EXPECT_EQ(answer.json,
            R"("invalid args `pressed` for command `set_push_to_talk`: command set_push_to_talk expected a value for key pressed but the IPC call used a bytes payload")");
  // Only the part naming the key is checked; the rest of the message is left open.
  EXPECT_THAT(rejected("set_push_to_talk", "{\"pressed\":"), HasSubstr("invalid args `pressed`"));
}

// Shows where the reader is lenient: unknown members do no harm, and an absent route means the
// same as a null one.
TEST_F(Harness, ExtraKeysAreIgnoredAndAbsentOptionalIsNull) {
  EXPECT_EQ(ok("set_push_to_talk", R"({"pressed":true,"x":1})"), "null");
  // A key given twice outside the member that is read is no concern of
  // the call's, nor is a repeated member whose last value is sound.
  EXPECT_EQ(ok("set_push_to_talk", R"({"pressed":true,"x":{"pressed":1,"pressed":2}})"), "null");
  // Both calls must succeed and answer alike. In the second, the later request member replaces the
  // first, so the repeated mine inside the first is never reported.
  EXPECT_EQ(ok("set_languages", R"({"request":{"mine":"zh","theirs":"en"},"x":{"mine":1,"mine":2}})"),
            ok("set_languages", R"({"request":{"mine":"ja","mine":"zh"},"request":{"mine":"zh","theirs":"en"}})"));
  EXPECT_EQ(ok("show_main_window", "{}"), "null");
  EXPECT_EQ(ok("show_main_window", R"({"route":null})"), "null");
  EXPECT_EQ(ok("show_main_window", R"({"route":"/settings/account"})"), "null");
  // One entry per call in call order: the absent and the null route both arrive as no value, the
  // string arrives unchanged.
  EXPECT_EQ(app_->focused(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "/settings/account"}));
}

// A second dispatcher is built on an application to which nothing was added with manage(), unlike
// the one from SetUp. The reply then names the missing state and the command.
TEST_F(Harness, MissingManagedStateIsAnsweredBeforeTheCommandRuns) {
  auto bare = std::make_shared<FakeApp>(*runtime_);
  Dispatcher dispatcher(bare);
  std::string json;
  dispatcher.invoke_handler(IpcRequest{.command = "get_update_state", .arguments = std::string("{}"), .window = "main",
                                       .reply = [&](IpcReply r) { json = r.json; }});
  EXPECT_EQ(json, R"("state `updater` is not managed for command `get_update_state`")");
  // The argument is valid here, so the error can come only from the missing engine.
  dispatcher.invoke_handler(IpcRequest{.command = "set_original_volume", .arguments = std::string("{\"percent\":1}"),
                                       .window = "main", .reply = [&](IpcReply r) { json = r.json; }});
  EXPECT_EQ(json, R"("state `engine` is not managed for command `set_original_volume`")");
}

// The reader accepts what fits in a u8 and the limit of 100 is applied afterwards: 255 is stored
// as 100, while 256 is refused before the command runs. Going from 100 to 101 leaves the stored
// value at 100 and still sends a snapshot.
TEST_F(Harness, OriginalVolumeIsClampedAndEachCallSendsTheSnapshot) {
  for (const auto& [arg, expected] : std::vector<std::pair<std::string, int>>{{"100", 100}, {"101", 100}, {"255", 100}, {"0", 0}}) {
    // Without clearing, the count below would add up over the calls instead of being 1 for each.
    sink_->clear();
    EXPECT_EQ(ok("set_original_volume", "{\"percent\":" + arg + "}"), "null");
    EXPECT_EQ(snapshot().channels.original_volume_percent, expected) << arg;
    EXPECT_EQ(sink_->count("session:state"), 1u);
  }
}

// The key starts released, so sending false changes nothing and sends nothing; true is a change.
// The sink is not cleared between the calls, so the second count covers both.
TEST_F(Harness, PushToTalkSendsASnapshotOnlyOnAChange) {
  EXPECT_EQ(ok("set_push_to_talk", R"({"pressed":false})"), "null");
  EXPECT_EQ(sink_->count("session:state"), 0u);
  EXPECT_EQ(ok("set_push_to_talk", R"({"pressed":true})"), "null");
  EXPECT_EQ(sink_->count("session:state"), 1u);
  EXPECT_TRUE(snapshot().channels.push_to_talk_pressed);
}

TEST_F(Harness, SmallQueriesAnswerTheirRecords) {
  EXPECT_EQ(ok("get_permissions"), R"({"microphone":"granted","systemAudio":"granted"})");
  // Changed between two calls of the same query, which shows that the command asks the backend
  // each time and keeps no earlier answer.
  backend_->microphone_denied = true;
  EXPECT_EQ(ok("get_permissions"), R"({"microphone":"denied","systemAudio":"granted"})");
  EXPECT_EQ(ok("get_accessibility_prefs"), R"({"reduceTransparency":false,"increaseContrast":false,"reduceMotion":false})");
  EXPECT_EQ(ok("get_update_state"),
            R"({"status":"idle","currentVersion":"","available":null,"progress":null,"lastCheckedMs":null,"errorCode":null,"enabled":true})");
  EXPECT_EQ(ok("get_driver_status"), R"({"installedVersion":null,"bundledVersion":null,"needsReinstall":false})");
  EXPECT_EQ(ok("quit_app"), "null");
  // The application object records the exit code instead of ending the process, so the test can
  // check that exactly one exit with code 0 was asked for.
  EXPECT_EQ(app_->exits(), std::vector<int>{0});
}

// TestCredentials::save refuses every key, and its message must reach the reply under the code
// internal. Reaching it also proves that the arguments were read.
TEST_F(Harness, ProviderKeysAreRefusedByTheCredentialSource) {
  EXPECT_EQ(rejected("save_provider_credential", R"({"request":{"id":"qwen","field":"apiKey","value":"k"}})"),
            R"({"code":"internal","message":"provider keys are managed by your account"})");
  // A variant may also be written as an object with a null value, here {"mock":null}. Empty field
  // and value strings pass the reader too, leaving the refusal to the credential source.
  EXPECT_EQ(rejected("save_provider_credential", R"({"request":{"id":{"mock":null},"field":"","value":""}})"),
            R"({"code":"internal","message":"provider keys are managed by your account"})");
}

// The list has a fixed order and leaves out mock, although save_provider_credential accepts that
// id. With account_managed set, only qwen has credentials and a source name; the other three show
// false and null.
TEST_F(Harness, ProviderStatusListsFourKindsWithTheirSource) {
  credentials_->account_managed = true;
  EXPECT_EQ(ok("get_provider_status"),
            R"([{"id":"openai","configured":false,"credentialSource":null},)"
            R"({"id":"gemini","configured":false,"credentialSource":null},)"
            R"({"id":"qwen","configured":true,"credentialSource":"account"},)"
            R"({"id":"seed","configured":false,"credentialSource":null}])");
}

// Both the empty line and one of 1500 characters must be answered with null; what reaches the log
// is not checked here.
TEST_F(Harness, UiErrorLinesAreAcceptedWhateverTheirLength) {
  EXPECT_EQ(ok("log_ui_error", R"({"line":""})"), "null");
  EXPECT_EQ(ok("log_ui_error", "{\"line\":\"" + std::string(1500, 'x') + "\"}"), "null");
}

}  // namespace
}  // namespace velm::commands::testing
