/*
 * Plays back answers that a test has queued, one for each check or download, oldest first, and
 * notes the calls for the test to read later. With an empty queue a check reports no update, while
 * a download fails. One mutex covers the queues and records, so the test and the code it drives
 * may use different threads.
 */
#include "velm/desktop/updater/fake_updater.h"

namespace velm::desktop::updater {

using commands::UpdaterFailure;

std::expected<std::optional<commands::UpdateOffer>, UpdaterFailure> FakeSelfUpdate::check(const std::string& url) {
  std::lock_guard lock(mutex_);
  checked_urls_.push_back(url);
  if (checks_.empty()) return std::optional<commands::UpdateOffer>();
  CheckAnswer answer = std::move(checks_.front());
  checks_.pop_front();
  return answer;
}

std::expected<std::string, UpdaterFailure> FakeSelfUpdate::download(const commands::UpdateOffer&,
                                                                   const commands::DownloadProgress& progress) {
  DownloadAnswer answer = std::unexpected(UpdaterFailure{true, "no download scripted"});
  {
    std::lock_guard lock(mutex_);
    if (!downloads_.empty()) {
      answer = std::move(downloads_.front());
      downloads_.pop_front();
    }
  }
  // Called after the lock is released, so the callback may use this object without a deadlock.
  if (answer) progress(answer->size(), answer->size());
  return answer;
}

std::expected<void, UpdaterFailure> FakeSelfUpdate::install(const commands::UpdateOffer& offer, const std::string&) {
  std::lock_guard lock(mutex_);
  // The failure is not used up: once set, it answers each later install, and none of those is
  // recorded.
  if (install_failure_) return std::unexpected(*install_failure_);
  installed_.push_back(offer.update.version);
  return {};
}

void FakeSelfUpdate::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  // The hook runs outside the lock and after the count, so it can already read the new restarts().
  if (on_restart_) on_restart_();
}

void FakeSelfUpdate::answer_check(CheckAnswer answer) {
  std::lock_guard lock(mutex_);
  checks_.push_back(std::move(answer));
}

void FakeSelfUpdate::answer_download(DownloadAnswer answer) {
  std::lock_guard lock(mutex_);
  downloads_.push_back(std::move(answer));
}

void FakeSelfUpdate::fail_install(UpdaterFailure failure) {
  std::lock_guard lock(mutex_);
  install_failure_ = std::move(failure);
}

std::vector<std::string> FakeSelfUpdate::checked_urls() const {
  std::lock_guard lock(mutex_);
  return checked_urls_;
}

std::vector<std::string> FakeSelfUpdate::installed_versions() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

int FakeSelfUpdate::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace velm::desktop::updater
