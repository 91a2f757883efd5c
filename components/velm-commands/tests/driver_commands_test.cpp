// The virtual microphone's set-up command against the recording application.
#include "harness.h"

namespace velm::commands::testing {
namespace {

TEST_F(Harness, InstallVirtualMicAnswersByTheSetUpsOutcome) {
  struct Case {
    std::expected<int, std::string> outcome;
    std::string answer;
  };
  const Case cases[] = {
      {0, "true"},
      {3, "true"},
      {5, "true"},  // ran to its end; the device status then tells
      {std::unexpected("the set-up ended without an exit code"),
       R"({"code":"internal","message":"the set-up ended without an exit code"})"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    app_->script_setup(c.outcome);
    const auto answer = c.outcome ? ok("install_virtual_mic", R"({"prompt":""})")
                                  : rejected("install_virtual_mic", R"({"prompt":"Allow?"})");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(app_->setups(), ++runs);
  }
  EXPECT_EQ(rejected("install_virtual_mic"),
            R"("invalid args `prompt` for command `install_virtual_mic`: command install_virtual_mic missing required key prompt")");
  EXPECT_EQ(app_->setups(), runs);
}

}  // namespace
}  // namespace velm::commands::testing
