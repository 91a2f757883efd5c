// Opens a URL with the desktop's default handler for its scheme (the
// default browser for web pages), the way xdg-open does.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the handler and returns without waiting for it; the error says
  // why it could not be started.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// Runs `program` (found on PATH) with the URL as its one argument, with no
// shell in between; the child is reaped in the background and a non-zero
// exit is logged under `velm_platform::opener`.
std::shared_ptr<Opener> make_spawn_opener(std::string program = "xdg-open");

// Records every URL; scripted to fail.
class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;

  void fail_with(std::optional<std::string> error);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;  // guards the two below
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace velm::platform
