// One running program per user. The first start listens on a Unix socket
// in the user's runtime folder; a second start hands it its command line
// and working folder and ends. Each side deals only with a peer of its own
// user (SO_PEERCRED).
//
//   auto claim = claim_instance(instance_socket_path(), {argv..., cwd});
//   if (claim && std::holds_alternative<HandedOver>(*claim)) return 0;
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace velm::desktop {

struct HandOver {
  std::vector<std::string> args;  // the second start's command line, program path first
  std::string cwd;                // its working folder
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// The message on the socket: {"args":[...],"cwd":"..."}.
std::string encode_hand_over(const HandOver& hand_over);
// None for anything else (wrong shape, other types, repeated keys, extra keys).
std::optional<HandOver> decode_hand_over(std::string_view text);

// "$XDG_RUNTIME_DIR/io.velmora.desktop.sock"; without a runtime folder, a
// folder of our own in the temporary folder, made private to the user.
std::expected<std::filesystem::path, std::string> instance_socket_path();

// The listening side: accepts hand-overs on a thread of its own and calls
// `on_hand_over` there for each.
class InstanceServer {
 public:
  InstanceServer(int listen_fd, std::filesystem::path path, std::function<void(HandOver)> on_hand_over);
  ~InstanceServer();  // stops listening and removes the socket file
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  void serve();
  void serve_one(int fd);

  int listen_fd_;
  int stop_fd_;  // an eventfd that ends serve()
  std::filesystem::path path_;
  std::function<void(HandOver)> on_hand_over_;
  std::thread thread_;
};

// Another start was running and took the command line.
struct HandedOver {};

// Why a start neither handed over nor became the running instance.
struct ClaimError {
  std::string message;
  // A live process listens on the socket but did not take the command line
  // (frozen, or another user's): this start must not run beside it.
  bool held = false;
};

// Hands `mine` to a running instance of the same user, or becomes the
// running instance. A socket file nobody listens on (left by a crash) is
// replaced. Waits at most a few seconds in all for an instance that does not
// answer, also beside other starts; a hand-over given up on is never acted
// on, even when that instance answers later.
std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, ClaimError> claim_instance(
    const std::filesystem::path& path, const HandOver& mine, std::function<void(HandOver)> on_hand_over);

}  // namespace velm::desktop
