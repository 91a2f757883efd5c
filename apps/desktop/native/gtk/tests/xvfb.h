// A private X server for the shell's tests: Xvfb on a display number it
// picks itself, with HOME and the XDG folders in a temporary folder of its
// own. Started once for the test binary, stopped at its end.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace velm::desktop::gtk::testing {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static const std::filesystem::path& folder();

 private:
  int pid_ = -1;
};

}  // namespace velm::desktop::gtk::testing
