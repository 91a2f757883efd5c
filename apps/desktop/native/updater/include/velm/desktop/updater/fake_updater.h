// A scripted self-update layer for tests: answers what the test queued and
// records installs and restarts; a restart also runs the program's own
// restart hook when one is given.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "velm/velm-commands/updater.h"

namespace velm::desktop::updater {

class FakeSelfUpdate final : public commands::SelfUpdateLayer {
 public:
  explicit FakeSelfUpdate(std::function<void()> on_restart = {}) : on_restart_(std::move(on_restart)) {}

  using CheckAnswer = std::expected<std::optional<commands::UpdateOffer>, commands::UpdaterFailure>;
  using DownloadAnswer = std::expected<std::string, commands::UpdaterFailure>;

  std::expected<std::optional<commands::UpdateOffer>, commands::UpdaterFailure> check(const std::string& url) override;
  std::expected<std::string, commands::UpdaterFailure> download(const commands::UpdateOffer& offer,
                                                               const commands::DownloadProgress& progress) override;
  std::expected<void, commands::UpdaterFailure> install(const commands::UpdateOffer& offer,
                                                        const std::string& package) override;
  void restart() override;

  void answer_check(CheckAnswer answer);
  void answer_download(DownloadAnswer answer);  // delivered as one piece of its size
  void fail_install(commands::UpdaterFailure failure);

  std::vector<std::string> checked_urls() const;
  std::vector<std::string> installed_versions() const;
  int restarts() const;

 private:
  const std::function<void()> on_restart_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<CheckAnswer> checks_;
  std::deque<DownloadAnswer> downloads_;
  std::optional<commands::UpdaterFailure> install_failure_;
  std::vector<std::string> checked_urls_;
  std::vector<std::string> installed_;
  int restarts_ = 0;
};

}  // namespace velm::desktop::updater
