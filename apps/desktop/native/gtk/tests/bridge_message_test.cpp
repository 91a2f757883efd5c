/*
 * Pins down the text format between page and shell: read_bridge_message() turns JSON text into one
 * of three message types or an error, and bridge_reply() builds the answer. The cases cover
 * accepted messages, refused ones with their error texts, and the exact bytes of replies.
 */
#include "bridge_message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velm::desktop::gtk {
namespace {

TEST(BridgeMessage, ReadsInvokesAndWindowOperations) {
  auto invoke = read_bridge_message(R"({"kind":"invoke","command":"get_settings","args":{"a":[1,"x"]}})");
  ASSERT_TRUE(invoke);
  const auto& call = std::get<InvokeMessage>(*invoke);
  EXPECT_EQ(call.command, "get_settings");
  EXPECT_EQ(call.args_json, R"({"a":[1,"x"]})");
  // The arguments reach the dispatcher as the page wrote them, repeated
  // keys and all; absent ones as an empty object.
  const struct {
    const char* text;
    const char* args;
  } args_cases[] = {
      {R"({"kind":"invoke","command":"x"})", "{}"},
      {R"({"kind":"invoke","command":"x","args":null})", "null"},
      {R"({"kind":"invoke","command":"x","args":[1]})", "[1]"},
      {R"({"kind":"invoke","args" : {"a":1, "a":{"b":2,"b":3}} ,"command":"x"})", R"({"a":1, "a":{"b":2,"b":3}})"},
      {R"({"kind":"invoke","command":"x","args":{"s":"}\"{]["},"more":1})", R"({"s":"}\"{]["})"},
      {R"({"kind":"invoke","command":"x","args":{"a":1},"args":{"a":2}})", R"({"a":2})"},
      {R"( {"args":-1.5e3,"kind":"invoke","command":"x"} )", "-1.5e3"},
  };
  // The texts are compared byte for byte, so parsing and reserialising the arguments would fail
  // here. Space around the value is left out, brackets and escaped quotes inside a string do not
  // end it, and of two "args" keys the last one counts.
  for (const auto& c : args_cases) {
    auto read = read_bridge_message(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(std::get<InvokeMessage>(*read).args_json, c.args) << c.text;
  }
  auto size = read_bridge_message(R"({"kind":"window","op":"setSize","a":820,"b":240.5})");
  ASSERT_TRUE(size);
  const auto& op = std::get<WindowMessage>(*size);
  EXPECT_EQ(op.op, WindowOp::set_size);
  EXPECT_EQ(op.a, 820);
  // A fraction has to come through unrounded.
  EXPECT_EQ(op.b, 240.5);
  EXPECT_EQ(window_op_command(op.op), "shell:window.set_size");
  // Both kinds give the same message type and differ only in the listening flag.
  for (const bool listening : {true, false}) {
    // Doubled braces are fmt's escape for a literal one.
    const std::string text = fmt::format(R"({{"kind":"{}","event":"session:segment"}})",
                                         listening ? "listen" : "unlisten");
    auto read = read_bridge_message(text);
    ASSERT_TRUE(read) << text;
    const auto& listen = std::get<ListenMessage>(*read);
    EXPECT_EQ(listen.event, "session:segment");
    EXPECT_EQ(listen.listening, listening);
  }
}

TEST(BridgeMessage, RefusesMalformedMessages) {
  const struct {
    const char* text;
    // Only the start of the message, as the check below uses starts_with() and leaves room for
    // further detail.
    const char* error;
  } cases[] = {
      {"", "unreadable message"},
      {"[]", "message is not an object"},
      {R"({"command":"x"})", "message without a kind"},
      {R"({"kind":"emit"})", "unknown message kind"},
      {R"({"kind":"invoke","command":""})", "invoke without a command name"},
      {R"({"kind":"invoke","command":7})", "invoke without a command name"},
      {R"({"kind":"window","op":"close"})", "unknown window op"},
      {R"({"kind":"window","op":"setSize","a":1})", "missing b"},
      {R"({"kind":"window","op":"setPosition","a":"1","b":2})", "a is not a finite number"},
      {R"({"kind":"listen"})", "listen without an event name"},
      {R"({"kind":"unlisten","event":""})", "listen without an event name"},
      {R"({"kind":"listen","event":["session:segment"]})", "listen without an event name"},
  };
  // Wrong types are refused rather than converted: the string "1" is no number, and a list holding
  // a valid name is no event name.
  for (const auto& c : cases) {
    auto read = read_bridge_message(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.text << " -> " << read.error();
  }
  // The bound on a name's length holds to the byte.
  const std::string longest(max_event_name, 'e');
  EXPECT_TRUE(read_bridge_message(fmt::format(R"({{"kind":"listen","event":"{}"}})", longest)));
  // The extra e after the placeholder makes the name max_event_name + 1 bytes long.
  auto too_long = read_bridge_message(fmt::format(R"({{"kind":"listen","event":"{}e"}})", longest));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "event name too long");
}

TEST(BridgeMessage, RepliesWrapTheProgramsJson) {
  EXPECT_EQ(bridge_reply(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  // An empty result has to become null, since nothing after "value": would not be valid JSON.
  EXPECT_EQ(bridge_reply(true, ""), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_reply(false, R"({"code":"x","message":"y"})"),
            R"({"ok":false,"error":{"code":"x","message":"y"}})");
}

}  // namespace
}  // namespace velm::desktop::gtk
