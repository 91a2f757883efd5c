// The virtual microphone's set-up command against the recording application.
#include <spdlog/sinks/ringbuffer_sink.h>

#include "harness.h"
#include "velm/shared-types/log.h"

namespace velm::commands::testing {
namespace {

TEST_F(Harness, InstallVirtualMicAnswersByTheSetUpsOutcome) {
  struct Case {
    std::expected<int, std::string> outcome;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      {0, true, "true"},
      {3, true, "true"},  // made; the device status tells once the server lists it
      // The microphone could not be made: the page shows why.
      {4, false, R"({"code":"audio.no_sound_server","message":"no sound server for the virtual microphone"})"},
      {5, false, R"({"code":"internal","message":"the sound server refused to create the virtual microphone"})"},
      {1, false, R"({"code":"internal","message":"the virtual microphone set-up failed with code 1"})"},
      {std::unexpected("the set-up ended without an exit code"), false,
       R"({"code":"internal","message":"the set-up ended without an exit code"})"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    app_->script_setup(c.outcome);
    const auto answer = c.ok ? ok("install_virtual_mic", R"({"prompt":""})")
                             : rejected("install_virtual_mic", R"({"prompt":"Allow?"})");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(app_->setups(), ++runs);
  }
  EXPECT_EQ(rejected("install_virtual_mic"),
            R"("invalid args `prompt` for command `install_virtual_mic`: command install_virtual_mic missing required key prompt")");
  EXPECT_EQ(app_->setups(), runs);
}

// The log says what the set-up did here: it made the program's own sound
// devices; it installed no driver.
TEST_F(Harness, InstallVirtualMicLogsWhatTheSetUpDid) {
  const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto& sinks = velm::log::logger("velm_desktop_lib::commands")->sinks();
  sinks.push_back(sink);
  const std::pair<int, std::string_view> cases[] = {
      {0, "virtual microphone created"},
      {3, "virtual microphone created; the sound server has not listed it yet"},
      {5, "virtual microphone set-up failed code=5"},
  };
  for (const auto& [code, line] : cases) {
    app_->script_setup(code);
    (void)(code == 5 ? rejected("install_virtual_mic", R"({"prompt":""})") : ok("install_virtual_mic", R"({"prompt":""})"));
    const auto logged = sink->last_raw(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(std::string_view(logged.front().payload.data(), logged.front().payload.size()), line) << code;
  }
  std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink));
}

}  // namespace
}  // namespace velm::commands::testing
