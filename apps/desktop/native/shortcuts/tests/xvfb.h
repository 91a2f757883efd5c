// An X server of the test's own: Xvfb on the first free display, started in
// a temporary folder and stopped with the fixture.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velm::desktop::testing {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace velm::desktop::testing
