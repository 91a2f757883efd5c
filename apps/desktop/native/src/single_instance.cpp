#include "velm/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "velm/desktop/app_config.h"
#include "velm/shared-types/json_read.h"
#include "velm/shared-types/json_write.h"
#include "velm/shared-types/log.h"

namespace velm::desktop {

namespace {

// A command line larger than this is not a hand-over.
constexpr std::size_t max_message = 64 * 1024;
// How long a start waits in all before it says the running instance does
// not answer, and how long the running instance gives one start.
constexpr std::chrono::milliseconds peer_timeout{3000};

// The exchange, so that a start that gave up is never acted on later (when
// a frozen instance thaws, it still finds the message in its queue):
//   start:   the hand-over's JSON, then "\n"
//   running: "1" (read and understood)
//   start:   "1" (still waiting: act on it), only before its deadline
// The running instance acts only on the start's "1"; a start that gave up
// has closed its end instead.
constexpr char ready = '1';

using Clock = std::chrono::steady_clock;

spdlog::logger& instance_log() {
  static const auto log = velm::log::logger("velm_desktop_lib");
  return *log;
}

std::string errno_text(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Milliseconds left until `deadline`, 0 once it has passed.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, left_ms(deadline));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The peer's message up to its "\n", which ends what it sends until it
// hears back; none past the limit, on a time-out, an error or an early end.
std::optional<std::string> read_message(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (text.size() + static_cast<std::size_t>(n) > max_message) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) continue;
    if (end + 1 != text.size()) return std::nullopt;
    text.pop_back();
    return text;
  }
}

// Whether the peer's next byte, before the deadline, is `ready`.
bool hear_ready(int fd, Clock::time_point deadline) {
  char byte = 0;
  ssize_t n = -1;
  while (wait_for(fd, POLLIN, deadline)) {
    n = ::recv(fd, &byte, 1, 0);
    if (n >= 0 || errno != EINTR) break;
  }
  return n == 1 && byte == ready;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  int release() { return std::exchange(fd, -1); }
  void reset() {
    if (fd >= 0) ::close(release());
  }
};

// Sends the hand-over and, when the running instance has read it before the
// deadline, tells it to act on it.
bool hand_over_on(int fd, const HandOver& mine, Clock::time_point deadline) {
  if (!write_all(fd, encode_hand_over(mine) + '\n', deadline) || !hear_ready(fd, deadline)) return false;
  // Checked again: this start may have been stopped while it listened.
  return left_ms(deadline) > 0 && write_all(fd, std::string_view(&ready, 1), deadline);
}

// `busy`: a listener whose queue stayed full for the whole wait.
enum class Connect { connected, nobody, busy, failed };

Connect try_connect(const sockaddr_un& address, Fd& out, Clock::time_point deadline) {
  out.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd < 0) return Connect::failed;
  // A connect waits while the listener's queue is full; bound that wait.
  const int wait_ms = std::max(left_ms(deadline), 1);
  const timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
  if (::setsockopt(out.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return Connect::failed;
  if (::connect(out.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return Connect::connected;
  if (errno == ECONNREFUSED || errno == ENOENT) return Connect::nobody;
  return errno == EAGAIN ? Connect::busy : Connect::failed;
}

// The user of the process at the other end of a connected socket.
std::optional<uid_t> peer_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

ClaimError not_answering() { return ClaimError{"Velmora is already running and not answering", true}; }

// The command line may carry a sign-in link: it goes only to a listener of
// our own user.
std::expected<HandedOver, ClaimError> hand_over_to_listener(int fd, const std::filesystem::path& path,
                                                          const HandOver& mine, Clock::time_point deadline) {
  if (peer_user(fd) != ::getuid()) return std::unexpected(ClaimError{path.string() + " is held by another user", true});
  if (!hand_over_on(fd, mine, deadline)) return std::unexpected(not_answering());
  return HandedOver{};
}

// The claim lock on `lock_path`, waited for until the deadline: it is held
// only between finding nobody listening and listening, a few milliseconds.
std::expected<int, ClaimError> lock_until(const std::string& lock_path, Clock::time_point deadline) {
  Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return std::unexpected(ClaimError{errno_text("open " + lock_path)});
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(ClaimError{errno_text("lock " + lock_path)});
    // Held past the deadline: by a start that was stopped in between.
    if (left_ms(deadline) == 0) return std::unexpected(not_answering());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock.release();
}

}  // namespace

std::string encode_hand_over(const HandOver& hand_over) {
  std::string out = "{\"args\":[";
  for (std::size_t i = 0; i < hand_over.args.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, hand_over.args[i]);
  }
  out += "],\"cwd\":";
  json::append_string(out, hand_over.cwd);
  out += '}';
  return out;
}

std::optional<HandOver> decode_hand_over(std::string_view text) {
  const auto value = json::parse_strict(text);
  if (!value || !value->is_object() || value->as_object().size() != 2) return std::nullopt;
  const boost::json::object& object = value->as_object();
  const auto* args = object.if_contains("args");
  const auto* cwd = object.if_contains("cwd");
  if (!args || !cwd || !args->is_array() || !cwd->is_string()) return std::nullopt;
  HandOver out;
  out.cwd = std::string(cwd->as_string());
  for (const auto& arg : args->as_array()) {
    if (!arg.is_string()) return std::nullopt;
    out.args.emplace_back(arg.as_string());
  }
  return out;
}

std::expected<std::filesystem::path, std::string> instance_socket_path() {
  const std::string name = fmt::format("{}.sock", identifier);
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir == '/') {
    return std::filesystem::path(runtime_dir) / name;
  }
  // Without a runtime folder: a folder of our own that only we may enter.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", identifier, ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("create " + dir.string()));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(errno_text("inspect " + dir.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} belongs to someone else or is open to others", dir.string()));
  }
  return dir / name;
}

InstanceServer::InstanceServer(int listen_fd, std::filesystem::path path, std::function<void(HandOver)> on_hand_over)
    : listen_fd_(listen_fd),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      path_(std::move(path)),
      on_hand_over_(std::move(on_hand_over)),
      thread_([this] { serve(); }) {}

InstanceServer::~InstanceServer() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    Fd peer{::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (peer.fd >= 0) serve_one(peer.fd);
  }
}

void InstanceServer::serve_one(int fd) {
  if (const std::optional<uid_t> peer = peer_user(fd); peer != ::getuid()) {
    velm::log::warn(instance_log(), "hand-over refused: another user", velm::log::kv("uid", peer.value_or(static_cast<uid_t>(-1))));
    return;
  }
  const Clock::time_point deadline = Clock::now() + peer_timeout;
  const std::optional<std::string> text = read_message(fd, deadline);
  std::optional<HandOver> hand_over = text ? decode_hand_over(*text) : std::nullopt;
  if (!hand_over) {
    velm::log::warn(instance_log(), "hand-over refused: unreadable message");
    return;
  }
  if (!write_all(fd, std::string_view(&ready, 1), deadline) || !hear_ready(fd, deadline)) {
    velm::log::info(instance_log(), "hand-over dropped: the start gave up");
    return;
  }
  on_hand_over_(std::move(*hand_over));
}

std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, ClaimError> claim_instance(
    const std::filesystem::path& path, const HandOver& mine, std::function<void(HandOver)> on_hand_over) {
  const Clock::time_point deadline = Clock::now() + peer_timeout;
  const auto failed = [](std::string message) { return std::unexpected(ClaimError{std::move(message)}); };
  const std::optional<sockaddr_un> address = socket_address(path);
  if (!address) return failed("socket path too long: " + path.string());
  // Starts that find nobody listening take turns, so that none removes the
  // socket another has just bound; a hand-over needs no turn, so that
  // simultaneous starts each wait for the running instance at once.
  Fd lock;
  // Three rounds: without the lock, and under it, where a process that
  // takes no lock may still bind between our connect and bind.
  for (int round = 0; round < 3; ++round) {
    Fd client;
    switch (try_connect(*address, client, deadline)) {
      case Connect::connected: {
        lock.reset();
        auto handed = hand_over_to_listener(client.fd, path, mine, deadline);
        if (!handed) return std::unexpected(handed.error());
        return *handed;
      }
      case Connect::busy:
        return std::unexpected(not_answering());
      case Connect::failed:
        return failed(errno_text("connect to " + path.string()));
      case Connect::nobody:
        break;
    }
    if (lock.fd < 0) {
      auto locked = lock_until(path.string() + ".lock", deadline);
      if (!locked) return std::unexpected(locked.error());
      lock.fd = *locked;
      continue;  // someone may have started listening while we waited
    }
    // Nobody listens: a file left behind by a crash goes.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    Fd server{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (server.fd < 0) return failed(errno_text("socket"));
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(server.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    ::umask(old_mask);
    if (bound != 0) {
      if (errno == EADDRINUSE) continue;
      return failed(errno_text("bind " + path.string()));
    }
    if (::listen(server.fd, 8) != 0) return failed(errno_text("listen"));
    return std::make_unique<InstanceServer>(server.release(), path, std::move(on_hand_over));
  }
  return failed("another start holds " + path.string());
}

}  // namespace velm::desktop
