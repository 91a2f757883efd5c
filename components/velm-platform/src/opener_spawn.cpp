#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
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

// Starts `args` (the program first, found on PATH unless a path) and reaps
// it in the background.
std::expected<void, std::string> spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int rc = posix_spawnp(&child, args.front().c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(args.front() + ": " + std::strerror(rc));
  reap_in_background(child, std::move(args.front()));
  return {};
}

std::optional<std::string> find_program(std::string_view search_path, std::string_view name) {
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    // An empty or relative entry would name the working folder: not a place
    // a settings program is installed in.
    if (folder.starts_with('/')) {
      std::string candidate(folder);
      candidate += '/';
      candidate += name;
      struct stat info {};
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// Whether the colon-separated desktop names hold `name`.
bool desktop_is(std::string_view desktop, std::string_view name) {
  while (true) {
    const std::size_t colon = desktop.find(':');
    if (desktop.substr(0, colon) == name) return true;
    if (colon == std::string_view::npos) return false;
    desktop.remove_prefix(colon + 1);
  }
}

std::string_view env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

class SpawnOpener final : public Opener {
 public:
  explicit SpawnOpener(std::string program) : program_(std::move(program)) {}

  std::expected<void, std::string> open_url(std::string_view url) override {
    if (!safe_url(url)) return std::unexpected(std::string("not a url that can be opened"));
    return spawn({program_, std::string(url)});
  }

  std::expected<void, std::string> open_sound_settings(SoundSettingsPage page) override {
    auto command = sound_settings_command(env_or_empty("PATH"), env_or_empty("XDG_CURRENT_DESKTOP"), page);
    if (!command) return std::unexpected(std::string("no sound settings program is installed"));
    return spawn(std::move(*command));
  }

 private:
  std::string program_;
};

}  // namespace

std::optional<std::vector<std::string>> sound_settings_command(std::string_view search_path, std::string_view desktop,
                                                               SoundSettingsPage page) {
  struct Candidate {
    std::string_view desktop;  // the session it runs in; empty: any
    std::string_view program;
    std::string_view output;  // its argument for each page
    std::string_view input;
  };
  static constexpr std::array<Candidate, 4> candidates = {{
      {"GNOME", "gnome-control-center", "sound", "sound"},
      {"Unity", "gnome-control-center", "sound", "sound"},
      {"KDE", "systemsettings", "kcm_pulseaudio", "kcm_pulseaudio"},
      // Its tabs: 3 output devices, 4 input devices.
      {"", "pavucontrol", "--tab=3", "--tab=4"},
  }};
  for (const Candidate& candidate : candidates) {
    if (!candidate.desktop.empty() && !desktop_is(desktop, candidate.desktop)) continue;
    if (auto found = find_program(search_path, candidate.program)) {
      return std::vector<std::string>{std::move(*found),
                                      std::string(page == SoundSettingsPage::input ? candidate.input : candidate.output)};
    }
  }
  return std::nullopt;
}

std::shared_ptr<Opener> make_spawn_opener(std::string program) {
  return std::make_shared<SpawnOpener>(std::move(program));
}

}  // namespace velm::platform
