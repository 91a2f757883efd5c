// The updater's state as the commands read it (managed state "updater"):
// the start gate looks for a mandatory update, get_update_state reports it.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "velm/velm-commands/app_error.h"

namespace velm::commands {

class AppHandle;

enum class UpdateStatus : std::uint8_t { idle, checking, up_to_date, downloading, ready, failed };

struct AvailableUpdate {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;  // RFC 3339
  bool mandatory = false;
  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

struct UpdateState {
  UpdateStatus status = UpdateStatus::idle;
  std::string current_version;
  std::optional<AvailableUpdate> available;
  std::optional<double> progress;                 // download share 0..1
  std::optional<std::uint64_t> last_checked_ms;   // Unix ms of the last check
  std::optional<std::string> error_code;          // of the last failure
  bool enabled = true;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// {"status","currentVersion","available","progress","lastCheckedMs","errorCode","enabled"}.
void write_update_state(std::string& out, const UpdateState& state);

class UpdaterState {
 public:
  explicit UpdaterState(UpdateState initial = {}) : state_(std::move(initial)) {}
  UpdateState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set(UpdateState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

 private:
  mutable std::mutex mutex_;  // guards state_
  UpdateState state_;
};

// The start gate of start_session and of the toggle-session shortcut:
// refuses with "app.update_required" while the managed updater knows a
// mandatory update; passes when no updater is managed.
std::expected<void, AppError> require_no_mandatory_update(AppHandle& app);

}  // namespace velm::commands
