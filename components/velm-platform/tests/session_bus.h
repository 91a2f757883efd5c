// A private session bus with a GNOME Keyring on it, started in a temporary
// folder for the keyring tests and stopped with the fixture. Nothing of the
// machine's own session is touched: the process's session bus address and
// home point into the folder while the fixture lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velm::platform::testing {

class SessionBusWithKeyring {
 public:
  // Starts the bus and an unlocked keyring; `ok()` says whether both came up.
  SessionBusWithKeyring();
  ~SessionBusWithKeyring();
  SessionBusWithKeyring(const SessionBusWithKeyring&) = delete;
  SessionBusWithKeyring& operator=(const SessionBusWithKeyring&) = delete;

  bool ok() const { return !failure_.empty() ? false : keyring_ > 0; }
  const std::string& failure() const { return failure_; }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path folder_;
  std::string address_;
  std::string failure_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace velm::platform::testing
