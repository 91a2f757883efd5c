/*
 * Runs a small HTTP server on background threads and wraps temporary folders and the minisign
 * command line, so that tests use real sockets and signatures. One thread accepts connections and
 * starts a worker for each; the worker reads a single request, looks up its path under the mutex
 * and sends the answer in pieces. An eventfd is the common stop signal, which ends the accept loop
 * and cuts short a worker's pause. Shutdown joins the acceptor before the workers, so that none
 * can be added late.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velm::desktop::updater::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velm-updater-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code a failed removal cannot throw out of the destructor, which would end the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

LoopbackHttp::LoopbackHttp() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname below reads it back. Test
  // runs side by side therefore do not collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback listen");
  }
  port_ = ntohs(address.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop uses both descriptors. A client that connects earlier waits in
  // the listen backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttp::~LoopbackHttp() {
  // Nobody reads the counter back, so this one write keeps the descriptor readable for the
  // acceptor and for every worker.
  const std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The threads are moved out and joined without the lock: a worker may still need mutex_ to
    // look up its route, and joining it under the lock would deadlock.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  // Closed only after the joins, since the threads poll these descriptors.
  close(listener_);
  close(stop_fd_);
}

// Replaces an earlier answer for the path. Requests already being answered work on their own copy.
void LoopbackHttp::route(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(answer);
}

std::string LoopbackHttp::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LoopbackHttp::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<std::string> LoopbackHttp::accepts() const {
  std::lock_guard lock(mutex_);
  return accepts_;
}

bool LoopbackHttp::wait_stop(std::chrono::milliseconds timeout) const {
  pollfd fd{stop_fd_, POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
}

void LoopbackHttp::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Stop is looked at before the listener, so a connection still waiting at shutdown is not
    // accepted.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// `name` must be in lower case, because only the received keys are lowered. The search starts
// after the first line break, which skips the request line; a missing header gives an empty
// string.
std::string header_value(const std::string& head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    if (colon == std::string::npos) break;
    std::string key = head.substr(at, colon - at);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      std::size_t start = colon + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return {};
}

}  // namespace

void LoopbackHttp::serve(int fd) {
  std::string head;
  char buffer[4096];
  // The head may arrive over several reads. A peer that closes before the blank line gets no
  // answer and is not recorded.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t space = head.find(' ');
  // For "GET /update?v=1 HTTP/1.1" the spaces are at 3 and 15, so 11 characters from 4 give
  // "/update?v=1"; the route is then looked up as "/update".
  const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
  const std::string path = target.substr(0, target.find('?'));
  Answer answer{.status = 404, .body = "no route"};
  {
    // The answer is copied out so that a slow transfer does not hold the lock. Target and Accept
    // header are added together, so equal indexes mean the same request.
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
    accepts_.push_back(header_value(head, "accept"));
    if (const auto it = routes_.find(path); it != routes_.end()) answer = it->second;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\nContent-Type: " +
                      answer.content_type + "\r\n";
  // Without a length, closing the connection marks the end of the body.
  if (answer.content_length) reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  reply += "\r\n";
  bool open = send_all(fd, reply);
  const std::size_t piece = answer.piece == 0 ? answer.body.size() : answer.piece;
  // A 10-byte body in pieces of 4 goes out as 4, 4 and 2 bytes, with a pause before the second and
  // third.
  for (std::size_t at = 0; open && at < answer.body.size(); at += piece) {
    if (at > 0 && answer.stall_after_first_piece) {
      wait_stop(std::chrono::hours(1));  // the peer gives up first; the server's end stops this
      break;
    }
    // Paces the pieces on this server thread; ended early when the server stops.
    if (at > 0 && wait_stop(answer.pace)) break;
    open = send_all(fd, std::string_view(answer.body).substr(at, piece));
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

// -W leaves the secret key without a password, so that neither this command nor signing stops to
// ask for one.
MinisignKeys::MinisignKeys(const std::filesystem::path& folder) : folder_(folder) {
  const std::string command = "minisign -G -W -f -p '" + (folder / "key.pub").string() + "' -s '" +
                              (folder / "key.sec").string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  public_key_ = read_file(folder / "key.pub");
}

// Each call overwrites the same two files, so calls on one pair must not overlap. Earlier results
// stay valid because the text is returned.
std::string MinisignKeys::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
  const auto file = folder_ / "signed.bin";
  write_file(file, data);
  const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                              (folder_ / "key.sec").string() + "' -m '" + file.string() + "' -x '" +
                              (folder_ / "signed.minisig").string() + "' -t '" + trusted_comment + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(folder_ / "signed.minisig");
}

}  // namespace velm::desktop::updater::testing
