// The machine's own installation identifier, as the operating system keeps
// it. Never sent anywhere as it is: callers digest it first.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velm::platform {

class MachineIdSource {
 public:
  virtual ~MachineIdSource() = default;
  // The identifier's text as stored (untrimmed); none when unavailable.
  virtual std::optional<std::string> machine_id() = 0;
};

// Reads the first of `paths` that can be read: by default systemd's
// /etc/machine-id, then D-Bus's /var/lib/dbus/machine-id on systems without
// systemd. A file larger than 4 KiB counts as unreadable.
std::shared_ptr<MachineIdSource> make_file_machine_id_source(
    std::vector<std::filesystem::path> paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"});

// A fixed answer, for tests.
class FixedMachineIdSource final : public MachineIdSource {
 public:
  explicit FixedMachineIdSource(std::optional<std::string> id) : id_(std::move(id)) {}
  std::optional<std::string> machine_id() override { return id_; }

 private:
  std::optional<std::string> id_;
};

}  // namespace velm::platform
