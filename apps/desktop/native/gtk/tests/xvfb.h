// The private display of the shell's tests: started once for the test
// binary, stopped at its end.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "private_display.h"

namespace velm::desktop::gtk::testing {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = PrivateDisplay::start();
    ASSERT_TRUE(started) << started.error();
    display_ = std::move(*started);
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<PrivateDisplay> display_;
};

}  // namespace velm::desktop::gtk::testing
