// The self-update layer on Linux: the manifest and the package over HTTP,
// the minisign check against the build's key, and the install of the
// package tree beside the running one, swapped in by renames.
//
//   LinuxUpdaterConfig config{.public_key = key, .install_prefix = prefix,
//                             .on_restart = [app] { app->request_exit(kRestartExitCode); }};
//   auto layer = make_linux_updater(std::move(config));
//   ... once the event loop has ended with kRestartExitCode:
//   exec_installed_program(prefix, argv);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "velm/velm-commands/updater.h"

namespace velm::desktop::updater {

// The exit code with which the program asks to be started again.
inline constexpr int kRestartExitCode = 85;

struct LinuxUpdaterConfig {
  std::string public_key;       // minisign public-key file text (or its Base64 line)
  std::string current_version;  // this program's version
  std::filesystem::path install_prefix;  // holds bin/velm_desktop
  std::function<void()> on_restart{};    // asks the event loop to end with kRestartExitCode
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds check_timeout{30'000};  // the whole manifest exchange
  std::chrono::milliseconds stall_timeout{30'000};  // a package transfer that moves no byte this long fails
};

std::shared_ptr<commands::SelfUpdateLayer> make_linux_updater(LinuxUpdaterConfig config);

// The update endpoint: VELM_UPDATE_ENDPOINT's value trimmed when that is not
// blank, else `origin` + "/api/v1/app/update".
std::string update_endpoint(const char* environment_value, std::string_view origin);

// The device key sent with checks: 32 lower-case hex digits of SHA-256 over
// `prefix` + `device_id`, or empty without a device id.
std::string updater_device_key(std::string_view prefix, std::string_view device_id);

// The install prefix of a program at `program` (…/bin/velm_desktop).
std::filesystem::path install_prefix_of(const std::filesystem::path& program);

// Removes the tree an earlier install swapped out; called at start.
void remove_previous_install(const std::filesystem::path& prefix);

// Replaces the process with the installed program; returns only on failure.
void exec_installed_program(const std::filesystem::path& prefix, char* const argv[]);

}  // namespace velm::desktop::updater
