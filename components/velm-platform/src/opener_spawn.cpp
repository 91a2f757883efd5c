#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "velm/shared-types/log.h"
#include "velm/velm-platform/opener.h"

extern char** environ;

namespace velm::platform {

namespace {

// A URL is one argument of the handler: one that starts with '-' would be
// read as an option, and control bytes have no place in a URL.
bool safe_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

void reap_in_background(pid_t child, std::string program) {
  std::thread([child, program = std::move(program)] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      static const auto log = velm::log::logger("velm_platform::opener");
      velm::log::warn(*log, "url handler failed", velm::log::kv("program", program),
                      velm::log::kv("status", status));
    }
  }).detach();
}

class SpawnOpener final : public Opener {
 public:
  explicit SpawnOpener(std::string program) : program_(std::move(program)) {}

  std::expected<void, std::string> open_url(std::string_view url) override {
    if (!safe_url(url)) return std::unexpected(std::string("not a url that can be opened"));
    std::string argument(url);
    char* argv[] = {program_.data(), argument.data(), nullptr};
    pid_t child = 0;
    int rc = posix_spawnp(&child, program_.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return std::unexpected(program_ + ": " + std::strerror(rc));
    reap_in_background(child, program_);
    return {};
  }

 private:
  std::string program_;
};

}  // namespace

std::shared_ptr<Opener> make_spawn_opener(std::string program) {
  return std::make_shared<SpawnOpener>(std::move(program));
}

}  // namespace velm::platform
