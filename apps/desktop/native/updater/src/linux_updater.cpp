/*
 * Carries an update from the manifest request to a swapped install folder. A check fills in the
 * request address and turns the reply into an offer; a download gathers the package in memory and
 * verifies it; an install verifies it again, unpacks it beside the running tree and exchanges the
 * two. The new program runs once the restart hook has ended the event loop and the caller executes
 * the installed file. The parsed key and the settings are shared by these steps, and failures come
 * back as values with a text.
 */
#include "velm/desktop/updater/linux_updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "velm/desktop/updater/manifest.h"
#include "velm/desktop/updater/minisign.h"
#include "velm/velm-net/http_client.h"

extern char** environ;

namespace velm::desktop::updater {

namespace {

using commands::UpdateOffer;
using commands::UpdaterFailure;

constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";

// The first field separates the two kinds of failure: false here for a bad manifest, key,
// signature or install, true in network() for a failed exchange or an unexpected HTTP status.
UpdaterFailure failed(std::string text) { return UpdaterFailure{false, std::move(text)}; }
UpdaterFailure network(std::string text) { return UpdaterFailure{true, std::move(text)}; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that holds the placeholder
  // itself is not expanded again. `from` must not be empty, as an empty text matches everywhere
  // and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Runs `argv` and waits; the text says why it did not succeed.
std::expected<void, std::string> run_program(const std::vector<std::string>& args) {
  // The pointers refer to the strings in `args`, which outlive the call. No shell is involved, so
  // a path with spaces or quotes reaches the program as one argument.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return std::unexpected("cannot start " + args[0]);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs; only other errors give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("lost " + args[0]);
  }
  // A child ended by a signal counts as failed too, as it has no exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(args[0] + " failed");
  return {};
}

class LinuxUpdater final : public commands::SelfUpdateLayer {
 public:
  // `config_` is declared first and so is ready when the key and the clients are built from it. An
  // unreadable key does not fail here: its error is kept and returned by verify(). The check
  // client has a limit on the whole exchange, while the download client has none, so a large
  // package may take as long as its bytes keep coming.
  explicit LinuxUpdater(LinuxUpdaterConfig config)
      : config_(std::move(config)),
        key_(read_minisign_public_key(config_.public_key)),
        check_client_(net::make_curl_http_client(client_options(config_.check_timeout, config_.check_timeout))),
        download_client_(net::make_curl_http_client(client_options(config_.stall_timeout, std::nullopt))) {}

  std::expected<std::optional<UpdateOffer>, UpdaterFailure> check(const std::string& url) override {
    std::string request_url = url;
    // A url ending in "{{target}}/{{arch}}" is requested as "linux/x86_64". A url without
    // placeholders goes out as it is.
    replace_all(request_url, "{{target}}", kTarget);
    replace_all(request_url, "{{arch}}", kArch);
    replace_all(request_url, "{{current_version}}", config_.current_version);
    net::HttpRequest request;
    request.url = std::move(request_url);
    auto reply = check_client_->send(request);
    if (!reply) return std::unexpected(network(reply.error().description));
    // 204 is the server's way to say there is no update, so it is an empty answer and not a
    // failure.
    if (reply->status == 204) return std::optional<UpdateOffer>();
    if (reply->status != 200) {
      return std::unexpected(network("Update request failed with status: " + std::to_string(reply->status)));
    }
    auto offer = read_update_manifest(reply->body, kPlatformKey, config_.current_version);
    if (!offer) return std::unexpected(failed(std::move(offer.error())));
    return std::move(*offer);
  }

  std::expected<std::string, UpdaterFailure> download(const UpdateOffer& offer,
                                                     const commands::DownloadProgress& progress) override {
    // The whole package stays in memory because the signature covers all its bytes and can be
    // checked only at the end.
    std::string package;
    net::HttpRequest request;
    request.url = offer.package_url;
    request.accept = "application/octet-stream";
    request.on_body = [&](std::string_view piece, std::optional<std::uint64_t> total) {
      package.append(piece);
      // Progress gets the size of this piece, not the sum so far.
      progress(piece.size(), total);
      return true;
    };
    auto reply = download_client_->send(request);
    if (!reply) return std::unexpected(network(reply.error().description));
    if (reply->status < 200 || reply->status >= 300) {
      return std::unexpected(network("Download request failed with status: " + std::to_string(reply->status)));
    }
    // The text is handed out only after it verifies, so a caller never receives a package whose
    // signature did not match.
    if (auto verified = verify(offer, package); !verified) return std::unexpected(verified.error());
    return package;
  }

  std::expected<void, UpdaterFailure> install(const UpdateOffer& offer, const std::string& package) override {
    // The caller supplies the bytes again, so they are checked again before anything is written to
    // disk.
    if (auto verified = verify(offer, package); !verified) return verified;
    namespace fs = std::filesystem;
    const fs::path prefix = config_.install_prefix;
    const fs::path parent = prefix.parent_path();
    // The parent must be writable as well, because the new tree, the archive and the old tree are
    // all made there and the exchange changes its entries.
    if (prefix.empty() || access(prefix.c_str(), W_OK) != 0 || access(parent.c_str(), W_OK) != 0) {
      return std::unexpected(
          failed("the program in " + prefix.string() + " cannot update itself: this user cannot write its folder"));
    }
    const fs::path fresh = sibling(".new");
    const fs::path archive = sibling(".tar.gz");
    std::error_code ec;
    // Clears what an interrupted install left. If something remains, create_directory returns
    // false and the install stops, so old and new files do not mix.
    fs::remove_all(fresh, ec);
    if (!fs::create_directory(fresh, ec)) return std::unexpected(failed("cannot make " + fresh.string()));
    auto unpacked = unpack(package, archive, fresh);
    // The archive goes whether or not the unpacking worked.
    fs::remove(archive, ec);
    if (!unpacked) {
      fs::remove_all(fresh, ec);
      return std::unexpected(failed(unpacked.error()));
    }
    return swap_in(fresh);
  }

  void restart() override {
    if (config_.on_restart) config_.on_restart();
  }

 private:
  net::CurlHttpOptions client_options(std::chrono::milliseconds stall,
                                      std::optional<std::chrono::milliseconds> total) const {
    net::CurlHttpOptions options;
    options.connect_timeout = config_.connect_timeout;
    options.stall_timeout = stall;
    options.total_timeout = total;
    return options;
  }

  std::expected<void, UpdaterFailure> verify(const UpdateOffer& offer, std::string_view package) const {
    if (!key_) return std::unexpected(failed(key_.error()));
    auto verified = verify_minisign(*key_, package, offer.signature, offer.update.version);
    if (!verified) return std::unexpected(failed(std::move(verified.error())));
    return {};
  }

  // Appends to the last name without a separator: "/opt/velm" and ".new" give "/opt/velm.new".
  // Staying in the same folder keeps both trees on one file system in the usual layout, which a
  // rename needs.
  std::filesystem::path sibling(std::string_view suffix) const {
    std::filesystem::path path = config_.install_prefix;
    path += suffix;
    return path;
  }

  static std::expected<void, std::string> unpack(const std::string& package, const std::filesystem::path& archive,
                                                 const std::filesystem::path& into) {
    {
      // The block closes the archive before tar opens it.
      std::ofstream out(archive, std::ios::binary | std::ios::trunc);
      out.write(package.data(), static_cast<std::streamsize>(package.size()));
      if (!out.flush()) return std::unexpected("cannot write " + archive.string());
    }
    // --no-same-owner gives the files to the user running the update, even when that is root.
    auto ran = run_program({"tar", "-xzf", archive.string(), "-C", into.string(), "--no-same-owner"});
    if (!ran) return std::unexpected("the update package cannot be unpacked: " + ran.error());
    // Tested before the swap, so a package without a program to start leaves the running install
    // as it was.
    if (access((into / "bin" / "velm_desktop").c_str(), X_OK) != 0) {
      return std::unexpected(std::string("the update package has no bin/velm_desktop"));
    }
    return {};
  }

  // One atomic exchange puts the new tree in place; the old one waits
  // beside it for the next start to remove it.
  std::expected<void, UpdaterFailure> swap_in(const std::filesystem::path& fresh) const {
    const std::filesystem::path old = sibling(".old");
    std::error_code ec;
    // A rename cannot replace a folder that still has files in it, so an older ".old" must go
    // first.
    std::filesystem::remove_all(old, ec);
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, config_.install_prefix.c_str(), RENAME_EXCHANGE) != 0) {
      std::filesystem::remove_all(fresh, ec);
      return std::unexpected(failed("cannot put the new version in place: " + std::string(std::strerror(errno))));
    }
    // After the exchange the name `fresh` holds the previous version. The update is already in
    // place here, so the result of this rename does not change the answer; a tree left under
    // ".new" is cleared by the next install.
    std::filesystem::rename(fresh, old, ec);
    return {};
  }

  LinuxUpdaterConfig config_;
  std::expected<MinisignPublicKey, std::string> key_;
  std::shared_ptr<net::HttpClient> check_client_;
  std::shared_ptr<net::HttpClient> download_client_;
};

}  // namespace

std::shared_ptr<commands::SelfUpdateLayer> make_linux_updater(LinuxUpdaterConfig config) {
  return std::make_shared<LinuxUpdater>(std::move(config));
}

std::string update_endpoint(const char* environment_value, std::string_view origin) {
  if (environment_value != nullptr) {
    std::string trimmed = trim(environment_value);
    // A value of blanks alone counts as not set and falls through to `origin`.
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(origin) + "/api/v1/app/update";
}

std::string updater_device_key(std::string_view prefix, std::string_view device_id) {
  if (device_id.empty()) return {};
  const std::string input = std::string(prefix) + std::string(device_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // Half of the 32-byte digest is used, two digits a byte: 0xA7 gives 'a' from its high four bits
  // and '7' from its low four.
  for (unsigned int i = 0; i < 16; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0xF];
  }
  return key;
}

std::filesystem::path install_prefix_of(const std::filesystem::path& program) {
  // Works on the text of the path alone: "/opt/velm/bin/velm_desktop" gives "/opt/velm". A
  // relative "bin/velm_desktop" gives an empty path, which install() refuses and
  // remove_previous_install() skips.
  return program.parent_path().parent_path();
}

void remove_previous_install(const std::filesystem::path& prefix) {
  if (prefix.empty()) return;  // no install folder known: ".old" would name one in the working folder
  std::filesystem::path old = prefix;
  old += ".old";
  std::error_code ec;
  std::filesystem::remove_all(old, ec);
}

void exec_installed_program(const std::filesystem::path& prefix, char* const argv[]) {
  // This is the path install() has just exchanged, so the new version starts under the same name.
  const std::filesystem::path program = prefix / "bin" / "velm_desktop";
  execv(program.c_str(), argv);
}

}  // namespace velm::desktop::updater
