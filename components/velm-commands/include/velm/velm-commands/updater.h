// The updater: its state as the commands and the windows see it, the
// desktop's self-update layer it drives, and the check, download and
// install steps that move the state on.
//
//   auto updater = std::make_shared<UpdaterState>(initial, endpoint, key, layer);
//   app->managed().manage(updater);
//   app->runtime().spawn(update_loop(updater, app));   // first check after 20 s
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velm/velm-commands/app_error.h"
#include "velm/velm-runtime/mutex.h"
#include "velm/velm-runtime/wait.h"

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
  std::optional<double> progress;                 // download percent, whole numbers 0..100
  std::optional<std::uint64_t> last_checked_ms;   // Unix ms of the last check
  std::optional<std::string> error_code;          // of the last failure
  bool enabled = true;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// {"status","currentVersion","available","progress","lastCheckedMs","errorCode","enabled"}.
void write_update_state(std::string& out, const UpdateState& state);

// A newer version as the update endpoint announced it.
struct UpdateOffer {
  AvailableUpdate update;
  std::string package_url;
  std::string signature;  // the minisign signature file's text
};

// A failure of the self-update layer: `network` for HTTP exchanges that did
// not complete and for packages answered with a non-success status.
struct UpdaterFailure {
  bool network = false;
  std::string text;
};

// Called per piece of the package body: its size and the announced total.
using DownloadProgress = std::function<void(std::size_t bytes, std::optional<std::uint64_t> total)>;

// The desktop's self-update facility. Every call blocks: the steps run it on
// the runtime's blocking pool.
class SelfUpdateLayer {
 public:
  virtual ~SelfUpdateLayer() = default;
  // Asks `url` (with the placeholders {{target}}, {{arch}} and
  // {{current_version}} still in it) whether a newer version exists.
  virtual std::expected<std::optional<UpdateOffer>, UpdaterFailure> check(const std::string& url) = 0;
  // Fetches the package and verifies it against the offer's signature.
  virtual std::expected<std::string, UpdaterFailure> download(const UpdateOffer& offer,
                                                             const DownloadProgress& progress) = 0;
  // Verifies the package once more and installs it, ready for a restart.
  virtual std::expected<void, UpdaterFailure> install(const UpdateOffer& offer, const std::string& package) = 0;
  // Ends the program and starts the installed version.
  virtual void restart() = 0;
};

// A verified package waiting to be installed.
struct PendingDownload {
  UpdateOffer offer;
  std::string package;
};

// The program's updater record (managed state "updater").
class UpdaterState {
 public:
  explicit UpdaterState(UpdateState initial = {}, std::string endpoint = {}, std::string device_key = {},
                        std::shared_ptr<SelfUpdateLayer> layer = nullptr)
      : endpoint_(std::move(endpoint)),
        device_key_(std::move(device_key)),
        layer_(std::move(layer)),
        state_(std::move(initial)) {}

  UpdateState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set(UpdateState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  // Applies `change` under the state lock and returns a copy of the result.
  template <class F>
  UpdateState change(F&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
    return state_;
  }

  std::optional<PendingDownload> take_pending() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, std::nullopt);
  }
  void hold(PendingDownload download) {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(download);
  }
  // Whether a verified package of exactly `version` is held.
  bool holds(std::string_view version) const {
    std::lock_guard lock(pending_mutex_);
    return pending_ && pending_->offer.update.version == version;
  }
  bool holds_any() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
  }

  const std::string& endpoint() const { return endpoint_; }
  const std::string& device_key() const { return device_key_; }
  SelfUpdateLayer* layer() const { return layer_.get(); }

  // One check or one download at a time; a check hands it to the download
  // it starts.
  runtime::AsyncMutex<std::monostate> check_permit;

 private:
  std::string endpoint_;    // empty: updates are off
  std::string device_key_;  // empty: no device parameter
  std::shared_ptr<SelfUpdateLayer> layer_;
  mutable std::mutex mutex_;  // guards state_; never held with pending_mutex_
  UpdateState state_;
  mutable std::mutex pending_mutex_;  // guards pending_
  std::optional<PendingDownload> pending_;
};

// The start gate of start_session and of the toggle-session shortcut:
// refuses with "app.update_required" while the managed updater knows a
// mandatory update; passes when no updater is managed.
std::expected<void, AppError> require_no_mandatory_update(AppHandle& app);

// The manifest request for `endpoint`: the layer's placeholders first, then
// the endpoint's own query, the device key and a plain locale.
std::expected<std::string, AppError> update_request_url(std::string_view endpoint, std::string_view device_key,
                                                        std::string_view locale);

// One check: the state moves on as the updater's transitions say and a
// download starts for a version not yet held. The error is also in the
// state's errorCode.
runtime::Async<std::expected<UpdateState, AppError>> run_update_check(std::shared_ptr<UpdaterState> updater,
                                                                     std::shared_ptr<AppHandle> app);

// The periodic check: 20 s after the start, then 6 h after each check ends.
runtime::Async<void> update_loop(std::shared_ptr<UpdaterState> updater, std::shared_ptr<AppHandle> app);

// Installs the held download and restarts; the reply codes of install_update.
runtime::Async<std::expected<void, AppError>> install_held_update(std::shared_ptr<UpdaterState> updater,
                                                                 std::shared_ptr<AppHandle> app);

}  // namespace velm::commands
